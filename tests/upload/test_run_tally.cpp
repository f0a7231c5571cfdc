#include "upload/run_tally.hpp"

#include <gtest/gtest.h>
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

// One thing that happens to a tally of two paths, a.bin and b.bin, of 100 bytes each.
struct Step {
  enum { progress, ended } kind;
  const char* path;
  std::uint64_t bytes; // sent, for progress
};

TEST(RunTallyTest, SumsTheEndedPathsAndThoseInFlight) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t filesDone;
    std::uint64_t bytesSent;
  } cases[] = {
      {"an ended path counts its size once",
       {{Step::progress, "a.bin", 100}, {Step::ended, "a.bin", 0}},
       1,
       100},
      {"an ended path counts whole however far it came",
       {{Step::progress, "a.bin", 40}, {Step::ended, "a.bin", 0}},
       1,
       100},
      {"a path ended before any progress", {{Step::ended, "a.bin", 0}}, 1, 100},
      {"paths in flight add up",
       {{Step::progress, "a.bin", 30}, {Step::progress, "b.bin", 40}},
       0,
       70},
      {"a path's progress replaces its last",
       {{Step::progress, "a.bin", 30}, {Step::progress, "a.bin", 50}},
       0,
       50},
      {"one ended, one in flight",
       {{Step::progress, "a.bin", 100}, {Step::progress, "b.bin", 20}, {Step::ended, "a.bin", 0}},
       1,
       120},
      {"files that grew never pass the total",
       {{Step::progress, "a.bin", 150}, {Step::progress, "b.bin", 100}},
       0,
       200},
  };
  for (const auto& c : cases) {
    LastProgress observer;
    RunTally tally(observer);
    tally.plan(2, 200);
    for (const auto& step : c.steps) {
      if (step.kind == Step::progress) {
        tally.requestProgress({step.path, step.bytes, 100});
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

} // namespace
} // namespace dorvs
