/*
 * Checks how a publishing run is reported: one JSON line per path, a closing summary line in JSON,
 * and a short human-readable summary. The first tests call the formatting functions directly on
 * hand-made records and counts. The later ones drive a RunReport through its life (publishing,
 * paths read, progress, paths ended, then finish or interrupt) and read back the file it leaves in
 * a scratch folder. The last test covers the environment variables that turn reporting on.
 */
#include "common/settings_error.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/scratch.hpp"
#include "upload/run_report.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace dorvs {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// A file that cannot be opened gives an empty list, just like an empty file, so a count of zero
// alone does not prove that the file exists.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Sets only what the report needs to place and name a path. The other fields keep their defaults,
// which the report writes as null.
PathRecord ended(std::size_t index, std::string path, PathOutcome outcome) {
  PathRecord record;
  record.index = index;
  record.path = std::move(path);
  record.outcome = outcome;
  return record;
}

TEST(RunReportTest, WritesEveryFieldInOrderWithNullForNothingToSay) {
  PathRecord record = ended(0, "site/a.json", PathOutcome::replaced);
  record.object = "a.json";
  record.status = 200;
  record.bytes = 12;
  record.size = 6;
  record.tries = 2;
  // An explicit false must come out as false, while a field never set comes out as null, as the
  // second expectation shows.
  record.resumed = false;
  record.seconds = 0.25;
  EXPECT_EQ(reportLineOf(record, {}),
            R"({"path":"site/a.json","object":"a.json","outcome":"replaced","status":200,)"
            R"("message":null,"bytes":12,"size":6,"tries":2,"resumed":false,"seconds":0.250})");
  EXPECT_EQ(
      reportLineOf(ended(3, "b.json", PathOutcome::notStarted), {}),
      R"({"path":"b.json","object":null,"outcome":"not started","status":null,)"
      R"("message":null,"bytes":null,"size":null,"tries":null,"resumed":null,"seconds":null})");
}

// Broken UTF-8 gives one replacement character per bad byte, so the two-byte overlong form and the
// two bytes of the cut sequence each become two. The literal is split after \x01 because the
// following c is itself a hex digit and would be read as part of the escape.
TEST(RunReportTest, EscapesTextMasksSecretsAndWritesBrokenUtf8AsReplacement) {
  const std::vector<std::string> secrets = {"s3cr3t-key", "proxy-pass"};
  const std::tuple<std::string, std::string> cases[] = {
      {"caf\xC3\xA9.json", "caf\xC3\xA9.json"},
      {"caf\xE9.json", "caf\xEF\xBF\xBD.json"},       // Latin-1
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong '/'
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"}, // a sequence cut short
      {"q\"b\\s\nn\tt\x01"
       "c\x7F",
       R"(q\"b\\s\nn\tt\u0001c\u007f)"},
      {"key s3cr3t-key and proxy-pass", "key *** and ***"},
  };
  for (const auto& [text, expected] : cases) {
    auto record = ended(0, text, PathOutcome::refused);
    record.message = text;
    const auto line = reportLineOf(record, secrets);
    // The closing quote is part of the search, so the whole value has to match and not just its
    // beginning.
    EXPECT_NE(line.find("\"path\":\"" + expected + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"message\":\"" + expected + "\""), std::string::npos) << line;
  }
}

TEST(RunReportTest, SummaryLineShowsBinaryUnitsAndSecondsWithTwoDecimals) {
  // Rounding may push a value into the next unit: 1 MiB less one byte is 1023.999 KiB, which would
  // print as 1024.0 KiB, so 1.0 MiB is expected instead. The same holds one byte below 1 GiB.
  const std::tuple<std::uint64_t, double, std::string> cases[] = {
      {0, 0.0, "0 B sent in 0.00 s"},
      {1023, 0.004, "1023 B sent in 0.00 s"},
      {KiB, 0.006, "1.0 KiB sent in 0.01 s"},
      {KiB + KiB / 2, 1.0, "1.5 KiB sent in 1.00 s"},
      {MiB - 1, 12.345, "1.0 MiB sent in 12.35 s"},
      {MiB + MiB / 5, 0.31, "1.2 MiB sent in 0.31 s"},
      {GiB - 1, 59.999, "1.0 GiB sent in 60.00 s"},
      {5 * GiB + GiB / 2, 3600.5, "5.5 GiB sent in 3600.50 s"},
  };
  OutcomeCounts counts{3, 1, 296, 0, 0, 0, 0};
  for (const auto& [bytes, seconds, expected] : cases) {
    EXPECT_EQ(summaryLineText(counts, bytes, seconds),
              "3 uploaded, 1 replaced, 296 unchanged, 0 refused, 0 failed, 0 not started; " +
                  expected);
  }
  // Index 6 counts interrupted paths. The text names them only when there are some, whereas the
  // JSON summary gives the count even at zero.
  counts[6] = 2;
  EXPECT_EQ(summaryLineText(counts, 0, 0),
            "3 uploaded, 1 replaced, 296 unchanged, 0 refused, 0 failed, 0 not started, "
            "2 interrupted; 0 B sent in 0.00 s");
}

TEST(RunReportTest, WritesPathsInTheOrderReadThoughTheyEndOutOfOrder) {
  const testing::ScratchFolder folder("dorvs-report-");
  const auto file = folder.path() / "report.jsonl";
  {
    RunReport report({file.string(), false}, {});
    report.publishing();
    for (std::size_t index = 0; index < 4; ++index) {
      report.pathRead(index, "p" + std::to_string(index));
    }
    // The temporary file is there from the start, the owner's alone.
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      made.push_back(entry.path());
    }
    // An assertion that stops the test, because made[0] is used from here on.
    ASSERT_EQ(made.size(), 1U);
    struct stat status {};
    ASSERT_EQ(::stat(made[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    // Two tries of p1's body: 5 bytes out, then all 8 of the new try.
    report.requestProgress({"p1", 5, 8});
    report.requestProgress({"p1", 0, 8});
    report.requestProgress({"p1", 7, 8});
    // The record carries no byte count of its own, so the report has to work it out from the
    // progress samples.
    auto refused = ended(1, "p1", PathOutcome::refused);
    report.pathEnded(refused);
    auto uploaded = ended(2, "p2", PathOutcome::replaced);
    uploaded.size = 100; // its last sample came before the whole body was acknowledged
    uploaded.tries = 2;  // a POST that met "Duplicate", then the PUT
    report.requestProgress({"p2", 60, 100});
    report.pathEnded(uploaded);
    EXPECT_EQ(linesOf(made[0]).size(), 0U); // p0 has not ended: nothing after it is written
    report.pathEnded(ended(0, "p0", PathOutcome::unchanged));
    // Ending p0 releases p1 and p2, which were held back behind it. The file is read while the
    // report is still open, so the lines must have reached it by the time pathEnded returns.
    EXPECT_EQ(linesOf(made[0]).size(), 3U);
    // p3 was read but never ended, so closing the run must still give it a line, as not started.
    // The summary takes its outcome from this call and its exit status from finish.
    report.publicationEnded(RunEnd::aborted);
    EXPECT_TRUE(report.finish(1).empty());
    EXPECT_FALSE(std::filesystem::exists(made[0]));
  }
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0].substr(0, 46), R"({"path":"p0","object":null,"outcome":"unchange)");
  // A drop in the sample from 5 to 0 marks a new try, so the bytes add up over both: 5 + 7 = 12.
  EXPECT_NE(lines[1].find(R"("outcome":"refused","status":null,"message":null,"bytes":12,)"),
            std::string::npos)
      << lines[1];
  // Two tries of a 100-byte body count as 200, although the last sample stood at 60.
  EXPECT_NE(lines[2].find(R"("bytes":200,"size":100,)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"({"path":"p3","object":null,"outcome":"not started")"),
            std::string::npos)
      << lines[3];
  // The comparison stops before the elapsed seconds, which differ from run to run.
  EXPECT_EQ(lines[4].substr(0, 47), R"({"summary":{"outcome":"aborted","exit":1,"secon)");
  // 212 is the 12 bytes of p1 plus the 200 of p2; p0 and p3 add nothing.
  EXPECT_NE(lines[4].find(R"("bytes":212,"requests":0,"counts":{"uploaded":0,"replaced":1,)"
                          R"("unchanged":1,"refused":1,"failed":0,"not started":1,)"
                          R"("interrupted":0}}})"),
            std::string::npos)
      << lines[4];
}

// Path b ends while a is still open, so a is the one interrupted, and its line still comes first.
// The exit status is 128 plus the signal number: 128 + 15 = 143.
TEST(RunReportTest, AnInterruptionTellsThePathsNotEndedAndTheSignalsExitStatus) {
  const testing::ScratchFolder folder("dorvs-report-");
  const auto file = folder.path() / "report.jsonl";
  RunReport report({file.string(), true}, {});
  report.publishing();
  report.pathRead(0, "a");
  report.pathRead(1, "b");
  report.pathEnded(ended(1, "b", PathOutcome::uploaded));
  const auto shown = report.interrupt(15);
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].substr(0, 96), "1 uploaded, 0 replaced, 0 unchanged, 0 refused, 0 failed, 0 "
                                    "not started, 1 interrupted; 0 B sent");
  // The summary text was already handed out by interrupt, so finish returns nothing more, and its
  // 0 does not replace the 143 in the file.
  EXPECT_TRUE(report.finish(0).empty()); // once ended, it stays as it was
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_NE(lines[0].find(R"("outcome":"interrupted")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("outcome":"uploaded")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"({"summary":{"outcome":"interrupted","exit":143,)"), std::string::npos);
}

// Without a call to publishing, finish returns no summary text even though the summary line is
// switched on.
TEST(RunReportTest, ARunThatNeverPublishedLeavesNoFile) {
  const testing::ScratchFolder folder("dorvs-report-");
  const auto file = folder.path() / "report.jsonl";
  {
    RunReport report({file.string(), true}, {});
    EXPECT_TRUE(report.finish(2).empty()); // no summary line either
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(RunReportTest, SettingsAreCheckedBeforeAnythingIsMade) {
  const testing::ScratchFolder folder("dorvs-report-");
  const auto regular = folder.write("old.jsonl", "old");
  using Variables = std::map<std::string, std::string>;
  const auto settings = [](Variables variables) {
    return readReportSettings(testing::environmentOf(std::move(variables)));
  };
  EXPECT_FALSE(settings({}).wanted());
  EXPECT_FALSE(settings({{"DORVS_REPORT", ""}, {"DORVS_SUMMARY", "0"}}).wanted());
  EXPECT_TRUE(settings({{"DORVS_SUMMARY", "1"}}).summaryLine);
  EXPECT_EQ(settings({{"DORVS_REPORT", regular}}).file, regular);
  // Values are matched exactly: there is no trimming, so a leading space before 1 is refused too.
  for (const auto& value : {"yes", "true", " 1", "2"}) {
    EXPECT_THROW(settings({{"DORVS_SUMMARY", value}}), SettingsError) << value;
  }
  // An existing regular file is accepted as the report's target, but a folder or a device is not.
  EXPECT_THROW(settings({{"DORVS_REPORT", folder.path().string()}}), SettingsError);
  EXPECT_THROW(settings({{"DORVS_REPORT", "/dev/null"}}), SettingsError);
  // A missing parent folder is reported by the constructor, before any path is read.
  EXPECT_THROW(RunReport({(folder.path() / "none" / "r.jsonl").string(), false}, {}),
               SettingsError);
}

} // namespace
} // namespace dorvs
