/*
 * Pins the text form of an upload record and the identity taken from a file's status. A sample
 * record is turned into JSON by recordText and read back by recordFromText, which answers nullopt
 * for a text it refuses; many of the refused texts are the sample with one line altered, so that a
 * single fault decides the outcome. The identity tests feed chosen times to identityOf and
 * fileIdentity and check the nanosecond counts up to the limits of a signed 64-bit integer.
 */
#include "state/upload_record.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace dorvs {
namespace {

UploadRecord sampleRecord() {
  return {"https://myproject.example.com/storage/v1/upload/resumable/ZG9ydi9kb2Nz",
          "https://myproject.example.com:443",
          "docs/report.pdf",
          false,
          6291456,
          {2049, 1311768, 41943040, 1700000000123456789, -5}};
}

// The sample's text with one line replaced; the line must be in it.
std::string withLine(const std::string& line, const std::string& replacement) {
  auto text = recordText(sampleRecord());
  const auto at = text.find(line);
  // A line that is not there fails this check, and the replace below then throws
  // std::out_of_range, so a refusal case cannot pass on an unchanged sample.
  EXPECT_NE(at, std::string::npos) << line;
  return text.replace(at, line.size(), replacement);
}

TEST(UploadRecordTest, WritesTheRecordAsSmallJson) {
  // The whole text is compared, so the order of the fields, the two-space indent and the closing
  // newline are part of the format.
  EXPECT_EQ(recordText(sampleRecord()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"location\": "
            "\"https://myproject.example.com/storage/v1/upload/resumable/ZG9ydi9kb2Nz\",\n"
            "  \"origin\": \"https://myproject.example.com:443\",\n"
            "  \"objectName\": \"docs/report.pdf\",\n"
            "  \"upsert\": false,\n"
            "  \"chunkSize\": 6291456,\n"
            "  \"file\": {\n"
            "    \"device\": 2049,\n"
            "    \"inode\": 1311768,\n"
            "    \"size\": 41943040,\n"
            "    \"modifiedNs\": 1700000000123456789,\n"
            "    \"changedNs\": -5\n"
            "  }\n"
            "}\n");
}

TEST(UploadRecordTest, ReadsBackWhatItWrote) {
  auto record = sampleRecord();
  EXPECT_EQ(recordFromText(recordText(record)), record);
  record.upsert = true;
  record.objectName = "a name with \"quotes\", \\ and é";
  record.chunkSize = maxRecordedChunkSize;
  // Values at the ends of their types must come back exact, which a detour through double would
  // not give: 2^64-1 has no exact double.
  record.file = {std::numeric_limits<std::uint64_t>::max(), 0,
                 std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                 0};
  EXPECT_EQ(recordFromText(recordText(record)), record);
}

TEST(UploadRecordTest, RefusesTextsThatAreNoRecord) {
  // This spans the whole line with its comma and newline, so cutting it leaves valid JSON that
  // lacks only this field.
  const std::string location = "  \"location\": "
                               "\"https://myproject.example.com/storage/v1/upload/resumable/"
                               "ZG9ydi9kb2Nz\",\n";
  // Several values sit one past a limit: the long location has 22 + 8171 = 8193 bytes, 67108865 is
  // 64 MiB plus one, 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63. The text with
  // the NUL is given its length of 15, or the string would end before the closing brace.
  const std::string texts[] = {
      "",
      "not json",
      "[]",
      "null",
      recordText(sampleRecord()).substr(1), // cut short
      recordText(sampleRecord()) + "x",
      std::string("{\"version\": 1\0}", 15),
      withLine("\"version\": 1", "\"version\": 2"),
      withLine("\"version\": 1,", ""),
      withLine(location, ""),
      withLine(location, "  \"location\": \"\",\n"),
      withLine(location, "  \"location\": \"https://a.example.com/a b\",\n"),
      withLine(location, "  \"location\": \"https://a.example.com/\\n\",\n"),
      withLine(location, "  \"location\": \"https://a.example.com/" + std::string(8171, 'a') +
                             "\",\n"), // one byte too long
      withLine(location, "  \"location\": 5,\n"),
      withLine("\"origin\": \"https://myproject.example.com:443\"", "\"origin\": null"),
      withLine("\"objectName\": \"docs/report.pdf\"", "\"objectName\": \"\""),
      withLine("\"objectName\": \"docs/report.pdf\"", "\"objectName\": [\"docs\"]"),
      withLine("\"upsert\": false", "\"upsert\": \"false\""),
      withLine("\"upsert\": false", "\"upsert\": 0"),
      withLine("\"chunkSize\": 6291456", "\"chunkSize\": 0"),
      withLine("\"chunkSize\": 6291456", "\"chunkSize\": 67108865"),
      withLine("\"chunkSize\": 6291456", "\"chunkSize\": 6291456.0"),
      withLine("\"chunkSize\": 6291456", "\"chunkSize\": \"6291456\""),
      withLine("\"device\": 2049", "\"device\": -1"),
      withLine("\"inode\": 1311768,", ""),
      withLine("\"inode\": 1311768", "\"inode\": 18446744073709551616"),
      withLine("\"size\": 41943040", "\"size\": 9223372036854775808"),
      withLine("\"modifiedNs\": 1700000000123456789", "\"modifiedNs\": 9223372036854775808"),
      withLine("\"changedNs\": -5", "\"changedNs\": 1e3"),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(recordFromText(text), std::nullopt) << text;
  }
}

TEST(UploadRecordTest, TakesTheFileIdentityFromItsStatus) {
  struct stat status {};
  status.st_dev = 2049;
  status.st_ino = 77;
  status.st_size = 12345;
  status.st_mtim = {1700000000, 5};
  // A time before 1970 counts its nanoseconds forward from the second below: -2 * 1000000000 +
  // 999999999 = -1000000001.
  status.st_ctim = {-2, 999999999};
  EXPECT_EQ(identityOf(status), (FileIdentity{2049, 77, 12345, 1700000000000000005, -1000000001}));
  status.st_mtim = {std::numeric_limits<time_t>::max(), 0}; // past the year 2262
  EXPECT_EQ(identityOf(status).modifiedNs, std::numeric_limits<std::int64_t>::max());
}

TEST(UploadRecordTest, HoldsEachTimeOfAnIdentityAtTheBoundsOfNanoseconds) {
  constexpr auto latest = std::numeric_limits<std::int64_t>::max();
  constexpr auto earliest = std::numeric_limits<std::int64_t>::min();
  constexpr auto seconds = std::numeric_limits<time_t>::max();
  // The largest count splits into 9223372036 s and 854775807 ns; one nanosecond more is held at
  // latest. At the lower end, -9223372037 s alone lies below the 64-bit range and only the added
  // 145224192 ns bring the sum to earliest exactly, so the seconds cannot simply be multiplied in
  // 64 bits first.
  const struct {
    timespec modified;
    timespec changed;
    std::int64_t modifiedNs;
    std::int64_t changedNs;
  } examples[] = {
      {{1700000000, 5}, {1700000001, 6}, 1700000000000000005, 1700000001000000006},
      {{0, 0}, {-1, 0}, 0, -1000000000},
      {{9223372036, 854775807}, {9223372036, 854775808}, latest, latest}, // the last and past it
      {{-9223372037, 145224192}, {-9223372037, 145224191}, earliest, earliest},
      {{seconds, 0}, {-seconds - 1, 0}, latest, earliest},
      {{0, 1}, {seconds, 999999999}, 1, latest},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(fileIdentity(1, 2, 3, example.modified, example.changed),
              (FileIdentity{1, 2, 3, example.modifiedNs, example.changedNs}))
        << example.modified.tv_sec << " " << example.changed.tv_sec;
  }
}

} // namespace
} // namespace dorvs
