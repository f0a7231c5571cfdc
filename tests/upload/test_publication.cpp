// The publication's order and its refusals against the scripted requests, with several jobs.
#include "storage/errors.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace dorvs {
namespace {

using testing::ScriptedRequests;

TEST(PublicationTest, PathsNamingOneObjectGoInTheirOrder) {
  // Sent together, any of the six could create the object and the others be told it
  // exists; one after the other, the first creates it and each later one replaces it.
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  // Eight jobs leave room for all six paths at once, so only the rule about paths that share an
  // object can keep the in-flight count at one.
  ScriptedRequests requests(8);
  const auto published = testing::publishThrough(requests, std::vector<std::string>(6, "a.json"));
  std::vector<std::string> expected = {"Uploading a.json"};
  std::vector<std::string> sent = {"POST a.json"};
  // The first path adds one line and one POST. Each of the five later ones adds two lines and two
  // requests, a POST that meets the stored object and the PUT that replaces it, so both lists end
  // at 1 + 5 * 2 = 11 entries.
  for (int later = 0; later < 5; ++later) {
    expected.insert(expected.end(), {"Uploading a.json", "File exists, updating a.json instead"});
    sent.insert(sent.end(), {"POST a.json", "PUT a.json"});
  }
  EXPECT_EQ(published.lines, expected);
  EXPECT_EQ(requests.log(), sent);
  EXPECT_EQ(requests.mostInFlight(), 1U); // never two at once
}

TEST(PublicationTest, AFileThatCannotBeReadEndsTheRunBeforeAnyRequest) {
  // (the paths, c.json among them the one that cannot be read; the lines)
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a.json", "b.json", "c.json", "d.json"}, {"Uploading c.json"}},
      // A path refused without a request before it keeps its lines.
      {{"a.json", "../x.json", "c.json", "d.json"},
       {"Uploading ../x.json", OutsideBucketError("../x.json").what(), "Uploading c.json"}},
  };
  const testing::WorkingFolder folder;
  // c.json is left out on purpose: its absence is what makes it unreadable in both cases.
  for (const auto* name : {"a.json", "b.json", "d.json"}) {
    folder.write(name, "{}");
  }
  for (const auto& c : cases) {
    // The second path is where the two cases differ, so it names the case in a failure message.
    SCOPED_TRACE(c.paths[1]);
    ScriptedRequests requests(4);
    const auto published = testing::publishThrough(requests, c.paths);
    EXPECT_EQ(published.lines, c.lines);
    EXPECT_NE(published.failure.find("c.json"), std::string::npos) << published.failure;
    // a.json and b.json are readable and stand before c.json, yet neither may have been sent, nor
    // may it have a line in the output.
    EXPECT_TRUE(requests.log().empty());
  }
}

TEST(PublicationTest, APathOutOfTheBucketIsRefusedInItsPlace) {
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  // The lines and requests must be the same with one job and with four: more jobs may not move the
  // refusal out of its place.
  for (const int jobs : {1, 4}) {
    ScriptedRequests requests(jobs);
    const auto published = testing::publishThrough(requests, {"a.json", "../x.json", "a.json"});
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Uploading a.json", "Uploading ../x.json",
                                        OutsideBucketError("../x.json").what(), "Uploading a.json",
                                        "File exists, updating a.json instead"}));
    EXPECT_EQ(published.outcome, PublishOutcome::someRefused);
    // The refused path adds no request. The third path names the same object as the first, so its
    // POST finds the object stored and a PUT follows.
    EXPECT_EQ(requests.log(),
              (std::vector<std::string>{"POST a.json", "POST a.json", "PUT a.json"}));
  }
}

// Keeps every path read and every record handed over, as a run's report takes them.
class KeptRecords final : public PathRecords {
public:
  // The index is kept with the path so that the test can check that paths were read in the order
  // given.
  void pathRead(std::size_t index, const std::string& path) override {
    read.emplace_back(index, path);
  }
  void pathEnded(PathRecord record) override { ended.push_back(std::move(record)); }

  std::vector<std::pair<std::size_t, std::string>> read;
  // Records stand in the order in which paths ended, which need not be the order of the paths; a
  // reader has to sort by index first.
  std::vector<PathRecord> ended;
};

// Six paths bring about the five outcomes in one run, with two kinds of refusal: c.json by the
// service, and ../x.json before any request.
TEST(PublicationTest, EveryPathReadEndsWithTheRecordOfWhatBecameOfIt) {
  const testing::WorkingFolder folder;
  for (const auto* name : {"a.json", "b.json", "c.json", "d.json", "e.json"}) {
    folder.write(name, "{}");
  }
  // The folder x has to exist for the system to resolve x/../b.json to b.json on disk.
  std::filesystem::create_directory(folder.path() / "x");
  // With a single job, e.json has not begun when d.json fails, which is what gives it the outcome
  // notStarted.
  ScriptedRequests requests(1);
  requests.holdObject("x/../b.json", "{\"old\":1}"); // the fake keeps objects by path
  requests.script("POST c.json", {testing::refusedWith(400, "415", "invalid mime type")});
  // This ending carries an exception instead of a response, so the record of d.json has one try
  // but no status.
  requests.script("POST d.json",
                  {testing::failedWith(std::make_exception_ptr(std::runtime_error("reset")),
                                       "the connection was reset")});
  KeptRecords records;
  std::ostringstream out;
  LineOutput output(out);
  const std::vector<std::string> paths = {"a.json",    "x/../b.json", "c.json",
                                          "../x.json", "d.json",      "e.json"};
  // The call goes straight to publishPaths because the test has to hand over its own records. The
  // failure of d.json leaves as an exception, and the records must be complete all the same.
  EXPECT_THROW(publishPaths(requests, paths, output, nullptr, nullptr, nullptr, &records),
               PathFailedError);
  // Both counts are asserted, not just expected, because the loop below indexes the two vectors by
  // path.
  ASSERT_EQ(records.read.size(), paths.size());
  ASSERT_EQ(records.ended.size(), paths.size());
  // After sorting, the position of a record equals its index, so it can be compared with the path
  // and the expected row at that position.
  std::sort(records.ended.begin(), records.ended.end(),
            [](const PathRecord& one, const PathRecord& other) { return one.index < other.index; });
  const struct {
    PathOutcome outcome;
    std::optional<std::string> object;
    std::optional<int> status;
    std::optional<int> tries;
  } expected[] = {
      {PathOutcome::uploaded, "a.json", 200, 1},
      {PathOutcome::replaced, "b.json", 200, 2}, // the POST met "Duplicate", then the PUT
      {PathOutcome::refused, "c.json", 400, 1},
      {PathOutcome::refused, std::nullopt, std::nullopt, std::nullopt},
      {PathOutcome::failed, "d.json", std::nullopt, 1},
      {PathOutcome::notStarted, "e.json", std::nullopt, std::nullopt},
  };
  for (std::size_t index = 0; index < paths.size(); ++index) {
    const auto& record = records.ended[index];
    SCOPED_TRACE(paths[index]);
    EXPECT_EQ(records.read[index], std::make_pair(index, paths[index]));
    EXPECT_EQ(record.index, index);
    EXPECT_EQ(record.path, paths[index]);
    EXPECT_EQ(record.outcome, expected[index].outcome) << record.message.value_or("");
    EXPECT_EQ(record.object, expected[index].object);
    EXPECT_EQ(record.status, expected[index].status);
    EXPECT_EQ(record.tries, expected[index].tries);
  }
  EXPECT_EQ(records.ended[2].message, "invalid mime type");
  EXPECT_EQ(records.ended[3].message, std::string(OutsideBucketError("../x.json").what()));
  // The optional must hold a message before the next line dereferences it.
  ASSERT_TRUE(records.ended[4].message);
  EXPECT_NE(records.ended[4].message->find("reset"), std::string::npos);
  // The two bytes are the "{}" written for a.json above.
  EXPECT_EQ(records.ended[0].size, 2U);
  EXPECT_EQ(records.ended[0].resumed, false);
  EXPECT_TRUE(records.ended[0].seconds);
  EXPECT_FALSE(records.ended[5].seconds); // never started
  EXPECT_FALSE(records.ended[5].size);
}

} // namespace
} // namespace dorvs
