// The paths of an input, read as the run goes through a window smaller than their number:
// what is told and sent is what the same paths given as a list would make.
#include "files/path_input.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace dorvs {
namespace {

using testing::ScriptedRequests;

std::string nameOf(std::size_t index) {
  auto digits = std::to_string(index);
  return "p" + std::string(4 - digits.size(), '0') + digits + ".json";
}

// Returns the paths' bytes as find -print0 writes them.
std::string nulEnded(const std::vector<std::string>& paths) {
  std::string bytes;
  for (const auto& path : paths) {
    bytes += path;
    bytes += '\0';
  }
  return bytes;
}

// Writes the paths to a file of the folder and opens it as an input of pieceBytes pieces.
PathInput inputOf(const testing::WorkingFolder& folder, const std::vector<std::string>& paths,
                  std::size_t pieceBytes = inputPieceBytes) {
  folder.write("paths.list", nulEnded(paths));
  const auto file = (folder.path() / "paths.list").string();
  return PathInput(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), "the paths", pieceBytes);
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// Returns how far the input has been read.
off_t readSoFar(const PathInput& input) {
  return ::lseek(input.descriptor(), 0, SEEK_CUR);
}

std::vector<std::string> thousandPaths(const testing::WorkingFolder& folder) {
  std::vector<std::string> paths;
  for (std::size_t index = 0; index < 1000; ++index) {
    paths.push_back(nameOf(index));
    folder.write(paths.back(), "{\"n\":" + std::to_string(index) + "}");
  }
  // The same object again, while it may still be in flight, and one out of the bucket.
  for (std::size_t index = 50; index < 1000; index += 97) {
    paths[index] = paths[index - 3];
  }
  paths[500] = "../out.json";
  return paths;
}

TEST(PathWindowTest, AThousandPathsThroughASmallWindowAreToldAsAListOfThem) {
  const testing::WorkingFolder folder;
  const auto paths = thousandPaths(folder);
  const std::vector<std::string> given(paths.begin(), paths.begin() + 10);
  const std::vector<std::string> read(paths.begin() + 10, paths.end());
  // (window in paths, in bytes of their names; the piece read at once)
  const struct {
    std::size_t paths;
    std::size_t bytes;
    std::size_t piece;
  } windows[] = {{16, readAheadBytes, 64}, {readAheadPaths, 40, 7}, {1, 1, inputPieceBytes}};
  // A window narrower than the jobs holds fewer paths in flight: the same requests, in
  // another order.
  for (const int jobs : {1, 8}) {
    for (const auto unchanged : {UnchangedFiles::send, UnchangedFiles::skip}) {
      const auto requestsFor = [&] {
        auto requests = std::make_unique<ScriptedRequests>(jobs, unchanged);
        for (std::size_t index = 0; index < 1000; index += 10) {
          requests->holdObject(nameOf(index), "{\"n\":" + std::to_string(index) + "}");
        }
        return requests;
      };
      auto listed = requestsFor();
      const auto fromList = testing::publishThrough(*listed, paths);
      ASSERT_EQ(fromList.failure, "");
      for (const auto& window : windows) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs, a window of " + std::to_string(window.paths) +
                     " paths and " + std::to_string(window.bytes) + " bytes");
        auto input = inputOf(folder, read, window.piece);
        const PathsToRead more{input, window.paths, window.bytes};
        auto requests = requestsFor();
        // Halfway, the input has been read no further than the window reaches.
        off_t readAtHalf = -1;
        requests->whenStarted("POST p0499.json", [&] { readAtHalf = readSoFar(input); });
        const auto fromInput = testing::publishThrough(*requests, given, nullptr, &more);
        EXPECT_EQ(fromInput.lines, fromList.lines);
        EXPECT_EQ(fromInput.failure, fromList.failure);
        EXPECT_EQ(fromInput.outcome, PublishOutcome::someRefused);
        if (window.paths >= static_cast<std::size_t>(jobs) && window.bytes > 100) {
          EXPECT_EQ(requests->log(), listed->log());
        } else {
          EXPECT_EQ(sorted(requests->log()), sorted(listed->log()));
        }
        EXPECT_EQ(requests->objects(), listed->objects());
        if (unchanged == UnchangedFiles::send) {
          const auto pathBytes = static_cast<off_t>(nameOf(0).size() + 1);
          EXPECT_GT(readAtHalf, 0);
          EXPECT_LE(readAtHalf,
                    static_cast<off_t>(500 - given.size() + window.paths + 1) * pathBytes +
                        static_cast<off_t>(window.piece));
        }
        EXPECT_TRUE(input.ended());
      }
    }
  }
}

TEST(PathWindowTest, TheWindowHoldsAsManyPathsAsItsBoundsAllowAndNoMore) {
  const testing::WorkingFolder folder;
  std::vector<std::string> paths;
  for (std::size_t index = 0; index < 12; ++index) {
    paths.push_back(nameOf(index));
    folder.write(paths.back(), "{}");
  }
  const auto pathBytes = nameOf(0).size() + 1;
  // (window in paths, in bytes of their names): three paths each way.
  const struct {
    std::size_t paths;
    std::size_t bytes;
  } windows[] = {{3, readAheadBytes}, {readAheadPaths, 3 * nameOf(0).size()}};
  for (const auto& window : windows) {
    SCOPED_TRACE(std::to_string(window.paths) + " paths, " + std::to_string(window.bytes) +
                 " bytes");
    auto input = inputOf(folder, paths, pathBytes); // one path a piece
    const PathsToRead more{input, window.paths, window.bytes};
    ScriptedRequests requests(8);
    // Every request lasts until the two after it have started: the window stays full.
    std::vector<std::size_t> inFlight;
    off_t readAtFirst = -1;
    for (const auto& path : paths) {
      requests.script("POST " + path,
                      {testing::responded(200, R"({"Key":"dorv/)" + path + R"("})", {}, 3)});
      requests.whenStarted("POST " + path, [&] {
        readAtFirst = readAtFirst < 0 ? readSoFar(input) : readAtFirst;
        inFlight.push_back(requests.inFlight());
      });
    }
    const auto published = testing::publishThrough(requests, {}, nullptr, &more);
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(readAtFirst, static_cast<off_t>(3 * pathBytes));
    EXPECT_EQ(requests.mostInFlight(), 3U);
    ASSERT_EQ(inFlight.size(), paths.size());
    EXPECT_EQ(inFlight.back(), 2U) << "the last path started beside fewer than two";
  }
}

TEST(PathWindowTest, AMissingPathEndsTheRunAfterThePathsBeforeItAndTheReadingWithIt) {
  const testing::WorkingFolder folder;
  auto paths = thousandPaths(folder);
  paths[100] = "missing.json";
  ScriptedRequests oneJob(1);
  const auto expected = testing::publishThrough(oneJob, paths);
  ASSERT_EQ(expected.lines.back(), "Uploading missing.json");
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    auto input = inputOf(folder, paths, 64);
    const PathsToRead more{input, 16, readAheadBytes};
    ScriptedRequests requests(jobs);
    const auto published = testing::publishThrough(requests, {}, nullptr, &more);
    EXPECT_EQ(published.lines, expected.lines);
    EXPECT_EQ(published.failure, expected.failure);
    EXPECT_EQ(sorted(requests.log()), sorted(oneJob.log()));
    // Nothing was read past the window of the failed path.
    const auto pathBytes = nameOf(0).size() + 1;
    EXPECT_LE(readSoFar(input), static_cast<off_t>(100 * pathBytes + 13 + 16 * pathBytes + 64));
  }
}

TEST(PathWindowTest, AnEmptyPathOrOneTooLongIsToldAsGivenOnTheCommandLine) {
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  const std::string longest(longestInputPath, 'x');
  // (the input's second path; the last line and the failure told)
  const struct {
    std::string path;
    std::string line;
    std::string failure;
  } cases[] = {
      {"", "Uploading ", ": Cannot read : No such file or directory"},
      {longest + "yy", "Uploading " + longest + "...",
       longest + "...: Cannot read " + longest + "...: File name too long"},
  };
  for (const auto& c : cases) {
    for (const int jobs : {1, 8}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs, " + std::to_string(c.path.size()) + " bytes");
      auto input = inputOf(folder, {"a.json", c.path, "a.json"});
      const PathsToRead more{input};
      ScriptedRequests requests(jobs);
      const auto published = testing::publishThrough(requests, {}, nullptr, &more);
      EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.json", c.line}));
      EXPECT_EQ(published.failure, c.failure);
      EXPECT_EQ(requests.log(), std::vector<std::string>{"POST a.json"});
    }
  }
  // The empty path given on the command line is told the same.
  ScriptedRequests requests(1);
  EXPECT_EQ(testing::publishThrough(requests, {"a.json", ""}).failure, cases[0].failure);
}

TEST(PathWindowTest, AnInputThatFailsEndsTheRunOnceThePathsBeforeItHaveEnded) {
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  const auto here = folder.path().string();
  for (const int jobs : {1, 8}) {
    PathInput input(UniqueFd(::open(here.c_str(), O_RDONLY | O_CLOEXEC)), "the paths from here");
    const PathsToRead more{input};
    ScriptedRequests requests(jobs);
    const auto published = testing::publishThrough(requests, {"a.json", "a.json"}, nullptr, &more);
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.json", "Uploading a.json",
                                                         "File exists, updating a.json instead"}));
    EXPECT_EQ(published.failure, "Cannot read the paths from here: Is a directory");
    EXPECT_EQ(requests.log(),
              (std::vector<std::string>{"POST a.json", "POST a.json", "PUT a.json"}));
  }
}

// Keeps every run progress it was told.
struct RunReports : ProgressObserver {
  void requestProgress(const RequestProgress&) override {}
  void requestEnded() override {}
  void runProgress(const RunProgress& progress) override { reports.push_back(progress); }
  void runEnded() override {}
  std::vector<RunProgress> reports;
};

TEST(PathWindowTest, TheRunsProgressGetsItsTotalsOnceTheInputHasEnded) {
  const testing::WorkingFolder folder;
  std::vector<std::string> read;
  for (std::size_t index = 0; index < 6; ++index) {
    read.push_back(nameOf(index));
    folder.write(read.back(), std::string(100, 'x'));
  }
  folder.write("given.json", std::string(1000, 'x'));
  auto input = inputOf(folder, read, 11); // one path a piece
  const PathsToRead more{input, 2, readAheadBytes};
  RunReports observer;
  RunTally tally(observer);
  ScriptedRequests requests(2);
  std::ostringstream out;
  LineOutput lines(out);
  publishPaths(requests, {"given.json"}, lines, &tally, nullptr, &more);
  ASSERT_FALSE(observer.reports.empty());
  EXPECT_FALSE(observer.reports.front().totalsKnown);
  const auto planned = std::find_if(observer.reports.begin(), observer.reports.end(),
                                    [](const RunProgress& each) { return each.totalsKnown; });
  ASSERT_NE(planned, observer.reports.end());
  EXPECT_GT(planned->filesDone, 0U); // counted without totals before the input ended
  EXPECT_EQ(planned->filesTotal, 7U);
  EXPECT_EQ(planned->bytesTotal, 1600U);
  EXPECT_EQ(observer.reports.back().filesDone, 7U);
  EXPECT_EQ(observer.reports.back().bytesSent, 1600U);
}

} // namespace
} // namespace dorvs
