#include "upload/run_tally.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace dorvs {
namespace {

// Keeps the last run progress it was told.
struct LastProgress : ProgressObserver {
  void requestProgress(const RequestProgress&) override {}
  void requestEnded() override {}
  void runProgress(const RunProgress& progress) override { last = progress; }
  void runEnded() override {}
  RunProgress last;
};

// One thing that happens to a tally of two paths, "a" and "b", of 100 bytes each.
struct Step {
  const char* path;
  std::optional<std::uint64_t> sent; // progress so far, or absent for the path's end
};

Step sent(const char* path, std::uint64_t bytes) {
  return {path, bytes};
}

Step ended(const char* path) {
  return {path, std::nullopt};
}

TEST(RunTallyTest, SumsTheEndedPathsAndThoseInFlight) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t filesDone;
    std::uint64_t bytesSent;
  } cases[] = {
      {"an ended path counts its size once", {sent("a", 100), ended("a")}, 1, 100},
      {"an ended path counts whole however far it came", {sent("a", 40), ended("a")}, 1, 100},
      {"a path ended before any progress", {ended("a")}, 1, 100},
      {"paths in flight add up", {sent("a", 30), sent("b", 40)}, 0, 70},
      {"a path's progress replaces its last", {sent("a", 30), sent("a", 50)}, 0, 50},
      {"one ended, one in flight", {sent("a", 100), sent("b", 20), ended("a")}, 1, 120},
      {"files that grew never pass the total", {sent("a", 150), sent("b", 100)}, 0, 200},
  };
  for (const auto& c : cases) {
    LastProgress observer;
    RunTally tally(observer);
    tally.plan(2, 200);
    for (const auto& step : c.steps) {
      if (step.sent) {
        tally.requestProgress({step.path, *step.sent, 100});
      } else {
        tally.pathEnded(step.path, 100);
      }
    }
    EXPECT_EQ(observer.last.filesDone, c.filesDone) << c.name;
    EXPECT_EQ(observer.last.filesTotal, 2U) << c.name;
    EXPECT_EQ(observer.last.bytesSent, c.bytesSent) << c.name;
    EXPECT_EQ(observer.last.bytesTotal, 200U) << c.name;
  }
}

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

TEST(RunTallyTest, CountsWithoutTotalsUntilThePlanGivesThem) {
  RecordingObserver observer;
  RunTally tally(observer);
  tally.planWithoutTotals();
  tally.requestProgress({"a", 40, 100});
  tally.pathEnded("a", 100);
  tally.requestProgress({"b", 500, 100}); // no total to keep it under
  const auto& counting = observer.runs.back();
  EXPECT_FALSE(counting.totalsKnown);
  EXPECT_EQ(counting.filesDone, 1U);
  EXPECT_EQ(counting.bytesSent, 600U);
  // Once the paths are all read: what is done stays counted, now under its totals.
  tally.plan(3, 300);
  const auto& planned = observer.runs.back();
  EXPECT_TRUE(planned.totalsKnown);
  EXPECT_EQ(planned.filesDone, 1U);
  EXPECT_EQ(planned.filesTotal, 3U);
  EXPECT_EQ(planned.bytesSent, 300U);
  EXPECT_EQ(planned.bytesTotal, 300U);
}

} // namespace
} // namespace dorvs
