/*
 * Writes a record for one object into a scratch folder, reads it back through readEarlierRecord,
 * and checks three results together: the location given back, the notices told and whether the
 * record is still there. The write, both reads and the removal go through the one lock each case
 * takes.
 */
#include "state/upload_records.hpp"
#include "tests/support/scratch.hpp"
#include "upload/earlier_record.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

constexpr auto origin = "https://p.example.com:443";
constexpr auto objectName = "docs/report.pdf";
// Leaves out the port that origin spells out: 443 is the default for https, so both name the same
// origin.
constexpr auto uploadsUrl = "https://p.example.com/storage/v1/upload/resumable";

// Only the location varies between the cases, so a different result can come from nothing else.
UploadRecord recordLeadingTo(const std::string& location) {
  return {location, origin, objectName, false, 6291456, {2049, 1311768, 41943040, 1, 1}};
}

// An earlier run's record decides where the next requests, key and all, go: only a location
// on the base URL's origin is resumed, and any other goes with its record.
TEST(EarlierRecordTest, ResumesOnlyALocationOnTheUploadsOrigin) {
  const testing::ScratchFolder scratch("dorvs-earlier");
  const UploadRecords records(scratch.path() / "dorvs" / "uploads");
  const struct {
    std::string location;
    // Kept apart from location because the two can differ: "/./ZG9y" comes back as "/ZG9y", with
    // the ":443" kept.
    std::string resumed; // the location resumed, empty for none
    std::string notice;  // empty for none
  } cases[] = {
      {"https://p.example.com/storage/v1/upload/resumable/ZG9y",
       "https://p.example.com/storage/v1/upload/resumable/ZG9y", ""},
      {"https://p.example.com:443/storage/v1/upload/resumable/./ZG9y",
       "https://p.example.com:443/storage/v1/upload/resumable/ZG9y", ""},
      {"http://127.0.0.1:21877/steal", "",
       "the record of an earlier upload leads to http://127.0.0.1:21877, away from "
       "https://p.example.com:443; starting a new upload"},
      {"http://p.example.com:443/u", "",
       "the record of an earlier upload leads to http://p.example.com:443, away from "
       "https://p.example.com:443; starting a new upload"},
      {"https:///u", "",
       "the record of an earlier upload holds a location that is not a URL; starting a new "
       "upload"},
  };
  for (const auto& example : cases) {
    auto lock = records.lock(origin, objectName);
    ASSERT_TRUE(lock);
    lock->write(recordLeadingTo(example.location));
    std::vector<std::string> notices;
    const auto record = readEarlierRecord(
        *lock, uploadsUrl, [&notices](const std::string& line) { notices.push_back(line); });
    if (example.resumed.empty()) {
      EXPECT_EQ(record, std::nullopt) << example.location;
      EXPECT_EQ(notices, std::vector<std::string>{example.notice});
      EXPECT_EQ(lock->read(), std::nullopt) << "the record stays: " << example.location;
    } else {
      ASSERT_TRUE(record) << example.location;
      EXPECT_EQ(record->location, example.resumed);
      // front() is evaluated only when the expectation fails, so only when there is a notice to
      // show.
      EXPECT_TRUE(notices.empty()) << notices.front();
    }
    // The cases share one origin and object name, so a resumed record would otherwise outlast its
    // case.
    lock->remove();
  }
}

} // namespace
} // namespace dorvs
