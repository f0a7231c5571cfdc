#include "upload/run_tally.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace dorvs {
namespace {

// Keeps the run's progress as the tally reports it.
struct RecordingObserver : ProgressObserver {
  void requestProgress(const RequestProgress&) override { ++requestReports; }
  void requestEnded() override { ++requestReports; }
  void runProgress(const RunProgress& progress) override { runs.push_back(progress); }
  void runEnded() override { ++ended; }
  std::vector<RunProgress> runs;
  int requestReports = 0;
  int ended = 0;
};

TEST(RunTallyTest, SumsTheFilesInFlightAndThoseEndedOnceEach) {
  RecordingObserver observer;
  RunTally tally(observer);
  tally.plan(3, 30);
  const struct {
    const char* path;
    std::uint64_t sent; // a request's progress, or, with ended, the size of the path ended
    bool ended;
    std::uint64_t filesDone;
    std::uint64_t bytesSent;
  } steps[] = {
      {"a", 4, false, 0, 4},   {"b", 3, false, 0, 7},  {"a", 10, false, 0, 13},
      {"a", 10, true, 1, 13},  {"b", 8, false, 1, 18}, // a's bytes count once, ended
      {"b", 0, false, 1, 10},                          // b sent again from its first byte
      {"c", 10, true, 2, 20},                          // ended without a request of its own
      {"b", 40, false, 2, 30},                         // a file that grew stays in the totals
  };
  for (const auto& step : steps) {
    if (step.ended) {
      tally.pathEnded(step.path, step.sent);
    } else {
      tally.requestProgress({step.path, step.sent, 10});
    }
    ASSERT_FALSE(observer.runs.empty());
    const auto& run = observer.runs.back();
    EXPECT_EQ(run.filesDone, step.filesDone) << step.path << " " << step.sent;
    EXPECT_EQ(run.bytesSent, step.bytesSent) << step.path << " " << step.sent;
    EXPECT_EQ(run.filesTotal, 3u);
    EXPECT_EQ(run.bytesTotal, 30u);
  }
  tally.finish();
  EXPECT_EQ(observer.ended, 1);
  EXPECT_EQ(observer.requestReports, 0); // a run's progress only, never a request's
}

} // namespace
} // namespace dorvs
