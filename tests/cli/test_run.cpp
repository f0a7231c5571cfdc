// The run frame driven with a loop of the test's own: which branch each command line
// takes, the exact lines printed and the exit status.

#include "bin/run.hpp"
#include "common/format_error.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using Texts = std::vector<std::string>;

const std::string usageLines = "Usage: dorvs <flags> [arguments]\n"
                               "-h, --help       Print this usage information.\n"
                               "-v, --verbose    Show additional command output.\n"
                               "    --version    Print the tool version.\n";

// Stands in for the upload loop: prints "Uploading {path}" for each path, and can refuse a
// path or raise an error once it has started on a given path.
struct FakeLoop {
  std::optional<std::size_t> failAt;
  bool raiseFormatError = true;
  PublishOutcome result = PublishOutcome::allStored;

  std::vector<Texts> calls;

  PublishOutcome operator()(const Texts& paths, LineOutput& out) {
    calls.push_back(paths);
    for (std::size_t index = 0; index < paths.size(); ++index) {
      out.line("Uploading " + paths[index]);
      if (failAt == index) {
        if (raiseFormatError) {
          throw FormatError("Body is not JSON: {");
        }
        throw std::runtime_error("TransportError: connection reset");
      }
    }
    return result;
  }
};

struct RunRecord {
  int status;
  std::string printed;
};

RunRecord runTool(const Texts& arguments, FakeLoop& loop) {
  std::ostringstream stream;
  LineOutput out(stream);
  const int status = upload(
      arguments, [&](const Texts& paths, LineOutput& o) { return loop(paths, o); }, out);
  return {status, stream.str()};
}

struct Outcome {
  const char* what;
  Texts arguments;
  std::string printed;
  int status;
  bool loopRuns;
};

const Outcome outcomes[] = {
    {"help alone", {"--help"}, usageLines, 0, false},
    {"help beats version, verbose and paths",
     {"a.txt", "--version", "-v", "-h", "b.txt"},
     usageLines,
     0,
     false},
    {"help inside a group", {"-vh"}, usageLines, 0, false},
    {"version alone", {"--version"}, "dorvs version: 0.0.1\n", 0, false},
    {"version beats verbose and paths",
     {"-v", "a.txt", "--version"},
     "dorvs version: 0.0.1\n",
     0,
     false},
    {"no arguments", {}, "Positional arguments: []\nDone\n", 0, true},
    {"paths",
     {"a.txt", "b.txt"},
     "Uploading a.txt\nUploading b.txt\nPositional arguments: [a.txt, b.txt]\nDone\n",
     0,
     true},
    {"verbose in short form lists the arguments as typed",
     {"-v", "a.txt", "b.txt"},
     "Uploading a.txt\nUploading b.txt\nPositional arguments: [a.txt, b.txt]\n"
     "[VERBOSE] All arguments: [-v, a.txt, b.txt]\nDone\n",
     0,
     true},
    {"the end-of-options marker is an argument but no positional",
     {"--verbose", "--", "-h", "a, b]"},
     "Uploading -h\nUploading a, b]\nPositional arguments: [-h, a, b]]\n"
     "[VERBOSE] All arguments: [--verbose, --, -h, a, b]]\nDone\n",
     0,
     true},
    {"empty and blank paths are listed as they are",
     {"", " ", "-v"},
     "Uploading \nUploading  \nPositional arguments: [,  ]\n"
     "[VERBOSE] All arguments: [,  , -v]\nDone\n",
     0,
     true},
    {"an unknown option",
     {"--bogus"},
     "Could not find an option named \"bogus\".\n\n" + usageLines + "Done\n",
     2,
     false},
    {"a malformed line is reported even with help",
     {"--help", "--bogus"},
     "Could not find an option named \"bogus\".\n\n" + usageLines + "Done\n",
     2,
     false},
    {"a malformed line is reported even with help after it",
     {"-hx", "--help"},
     "Could not find an option with short name \"-x\".\n\n" + usageLines + "Done\n",
     2,
     false},
    {"a malformed line with verbose prints no summary",
     {"-v", "a.txt", "--version=1"},
     "Flag option \"version\" should not be given a value.\n\n" + usageLines + "Done\n",
     2,
     false},
};

class OutcomeTest : public testing::TestWithParam<Outcome> {};

TEST_P(OutcomeTest, PrintsTheLinesAndReturnsTheStatus) {
  const Outcome& outcome = GetParam();
  FakeLoop loop;
  const RunRecord run = runTool(outcome.arguments, loop);
  EXPECT_EQ(run.printed, outcome.printed) << outcome.what;
  EXPECT_EQ(run.status, outcome.status) << outcome.what;
  EXPECT_EQ(loop.calls.size(), outcome.loopRuns ? 1U : 0U) << outcome.what;
}

INSTANTIATE_TEST_SUITE_P(RunFrame, OutcomeTest, testing::ValuesIn(outcomes));

TEST(RunTest, HandsTheLoopThePositionalsOnly) {
  FakeLoop loop;
  runTool({"a", "-v", "--", "--help", "b"}, loop);
  ASSERT_EQ(loop.calls.size(), 1U);
  EXPECT_EQ(loop.calls[0], (Texts{"a", "--help", "b"}));
}

TEST(RunTest, ReportsAFormatErrorOutOfTheLoopAndTakesUpNoFurtherPath) {
  FakeLoop loop;
  loop.failAt = 1;
  const RunRecord run = runTool({"-v", "a.txt", "b.txt", "c.txt"}, loop);
  EXPECT_EQ(run.printed,
            "Uploading a.txt\nUploading b.txt\nBody is not JSON: {\n\n" + usageLines + "Done\n");
  EXPECT_EQ(run.status, 1);
}

TEST(RunTest, EndsWithStatusOneWhenSomePathWasRefused) {
  FakeLoop loop;
  loop.result = PublishOutcome::someRefused;
  const RunRecord run = runTool({"a.txt"}, loop);
  EXPECT_EQ(run.printed, "Uploading a.txt\nPositional arguments: [a.txt]\nDone\n");
  EXPECT_EQ(run.status, 1);
}

TEST(RunTest, LetsAnyOtherErrorPassAfterTheLinesAlreadyPrinted) {
  FakeLoop loop;
  loop.failAt = 0;
  loop.raiseFormatError = false;
  std::ostringstream stream;
  LineOutput out(stream);
  EXPECT_THROW(upload({"a.txt", "b.txt"}, std::ref(loop), out), std::runtime_error);
  EXPECT_EQ(stream.str(), "Uploading a.txt\n");
}

TEST(DiagnosticLineTest, PrefixesTheToolAndKeepsTheErrorOnOneLine) {
  EXPECT_EQ(diagnosticLine("TransportError: timed out"), "dorvs: TransportError: timed out");
  EXPECT_EQ(diagnosticLine("cannot read a\nb.txt\r\n"), "dorvs: cannot read a b.txt  ");
  EXPECT_EQ(diagnosticLine(""), "dorvs: ");
}

} // namespace
} // namespace dorvs
