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

} // namespace
} // namespace dorvs
