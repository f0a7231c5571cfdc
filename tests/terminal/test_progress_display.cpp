#include "common/settings_error.hpp"
#include "terminal/progress_display.hpp"
#include "terminal/terminal.hpp"
#include "terminal/transfer_rate.hpp"
#include "tests/support/environment.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace dorvs {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressDisplay::Clock;

constexpr std::uint64_t MiB = 1024 * 1024;

// Records what would reach the terminal: "show:<line>" and "erase".
class RecordingScreen final : public ProgressScreen {
public:
  std::size_t columns() const override { return width; }
  void show(std::string_view line) override { events.push_back("show:" + std::string(line)); }
  void erase() noexcept override { events.push_back("erase"); }

  std::size_t width = 80;
  std::vector<std::string> events;
};

class ProgressDisplayTest : public ::testing::Test {
protected:
  // Reports the progress at the time since the test began.
  void at(Clock::duration since, std::string_view path, std::uint64_t sent,
          std::uint64_t total = 8 * MiB) {
    display.update({path, sent, total}, start + since);
  }

  const Clock::time_point start = Clock::now();
  RecordingScreen screen;
  ProgressDisplay display{screen};
};

TEST_F(ProgressDisplayTest, ShowsALineOnceARequestHasRunForASecond) {
  at(0ms, "a.bin", 0);
  at(500ms, "a.bin", MiB);
  at(999ms, "a.bin", 2 * MiB);
  EXPECT_TRUE(screen.events.empty());
  at(1000ms, "a.bin", 2 * MiB);
  EXPECT_EQ(screen.events,
            std::vector<std::string>{"show:a.bin  2.0 MiB / 8.0 MiB  25%  2.0 MiB/s"});
}

TEST_F(ProgressDisplayTest, RedrawsAtMostFourTimesASecond) {
  at(0ms, "a.bin", 0);
  for (auto since = 1000ms; since <= 2000ms; since += 10ms) {
    at(since, "a.bin", static_cast<std::uint64_t>(since.count()) * 1024);
  }
  // At 1000, 1250, 1500, 1750 and 2000 ms.
  EXPECT_EQ(screen.events.size(), 5U);
  // A report a second apart, as while waiting for the response, is always drawn.
  at(3000ms, "a.bin", 2000 * 1024);
  EXPECT_EQ(screen.events.back(), "show:a.bin  2.0 MiB / 8.0 MiB  24%  666.7 KiB/s");
}

TEST_F(ProgressDisplayTest, ErasesTheLineWhenTheRequestEnds) {
  at(0ms, "a.bin", 0);
  at(1s, "a.bin", MiB);
  display.end();
  ASSERT_EQ(screen.events.size(), 2U);
  EXPECT_EQ(screen.events.back(), "erase");
  // The next request starts its own second.
  at(2s, "a.bin", 0);
  at(2500ms, "a.bin", 0);
  display.end();
  EXPECT_EQ(screen.events.size(), 2U);
}

TEST_F(ProgressDisplayTest, ErasesOnlyWhatItShowed) {
  at(0ms, "a.bin", 0);
  display.end();
  display.end();
  EXPECT_TRUE(screen.events.empty());
  {
    ProgressDisplay going(screen);
    going.update({"b.bin", 0, 1}, start);
    going.update({"b.bin", 0, 1}, start + 1s);
  }
  EXPECT_EQ(screen.events, (std::vector<std::string>{"show:b.bin  0 B / 1 B  0%  0 B/s", "erase"}));
}

TEST_F(ProgressDisplayTest, StartsAgainForAnotherPath) {
  at(0ms, "a.bin", 0);
  at(1s, "a.bin", MiB);
  at(1100ms, "b.bin", 0);
  at(1900ms, "b.bin", MiB);
  EXPECT_EQ(screen.events.size(), 2U);
  EXPECT_EQ(screen.events.back(), "erase");
}

TEST_F(ProgressDisplayTest, FitsEachDrawingToTheWidthOfTheMoment) {
  at(0ms, "folder/a.bin", 0);
  at(1s, "folder/a.bin", 0);
  screen.width = 12;
  at(2s, "folder/a.bin", 0);
  ASSERT_EQ(screen.events.size(), 2U);
  EXPECT_EQ(screen.events[0], "show:folder/a.bin  0 B / 8.0 MiB  0%  0 B/s");
  // One column stays free, so that the terminal never wraps the line.
  EXPECT_EQ(screen.events[1], "show:folder/a.bi");
}

// Reports of a run with several requests in flight, at times since the test began.
class RunProgressDisplayTest : public ProgressDisplayTest {
protected:
  void runAt(Clock::duration since, std::uint64_t filesDone, std::uint64_t sent,
             std::uint64_t filesTotal = 10, std::uint64_t total = 10 * MiB) {
    display.updateRun({filesDone, filesTotal, sent, total}, start + since);
  }
};

TEST_F(RunProgressDisplayTest, ShowsTheRunsLineOnceTheRunHasGoneOnForASecond) {
  runAt(0ms, 0, MiB);
  runAt(500ms, 1, 2 * MiB);
  runAt(999ms, 2, 3 * MiB);
  EXPECT_TRUE(screen.events.empty());
  runAt(1000ms, 3, 4 * MiB);
  // The rate counts the bytes of every file sent since the first report.
  EXPECT_EQ(screen.events,
            std::vector<std::string>{"show:3/10 files  4.0 MiB / 10.0 MiB  40%  3.0 MiB/s"});
}

TEST_F(RunProgressDisplayTest, RedrawsTheRunsLineAtMostFourTimesASecond) {
  runAt(0ms, 0, 0);
  for (auto since = 1000ms; since <= 2000ms; since += 10ms) {
    runAt(since, 1, static_cast<std::uint64_t>(since.count()) * 1024);
  }
  // At 1000, 1250, 1500, 1750 and 2000 ms.
  EXPECT_EQ(screen.events.size(), 5U);
  runAt(2249ms, 2, 2249 * 1024);
  EXPECT_EQ(screen.events.size(), 5U);
  runAt(3000ms, 4, 2000 * 1024);
  EXPECT_EQ(screen.events.back(), "show:4/10 files  2.0 MiB / 10.0 MiB  19%  666.7 KiB/s");
}

TEST_F(RunProgressDisplayTest, ErasesTheRunsLineWhenTheRunEnds) {
  runAt(0ms, 0, 0);
  runAt(1s, 1, MiB);
  display.endRun();
  EXPECT_EQ(screen.events, (std::vector<std::string>{
                               "show:1/10 files  1.0 MiB / 10.0 MiB  10%  1.0 MiB/s", "erase"}));
  display.endRun();
  // The next run starts its own second, and ends without a trace when it ends before it.
  runAt(2s, 0, 0);
  runAt(2500ms, 5, 5 * MiB);
  display.endRun();
  EXPECT_EQ(screen.events.size(), 2U);
  // A display that goes takes the run's line with it.
  {
    ProgressDisplay going(screen);
    going.updateRun({0, 1, 0, 1}, start);
    going.updateRun({0, 1, 0, 1}, start + 1s);
  }
  EXPECT_EQ(screen.events.size(), 4U);
  EXPECT_EQ(screen.events.back(), "erase");
}

TEST_F(RunProgressDisplayTest, LeavesTheReportsOfSingleRequestsAsideWhileARunGoesOn) {
  runAt(0ms, 0, 0);
  runAt(1s, 1, MiB);
  at(1500ms, "a.bin", MiB);
  at(2500ms, "a.bin", 2 * MiB);
  display.end();
  EXPECT_EQ(screen.events.size(), 1U);
  runAt(3s, 3, 3 * MiB);
  display.endRun();
  ASSERT_EQ(screen.events.size(), 3U);
  EXPECT_EQ(screen.events[1], "show:3/10 files  3.0 MiB / 10.0 MiB  30%  1.0 MiB/s");
  EXPECT_EQ(screen.events[2], "erase");
  // Once the run is over, a request's line is drawn as before.
  at(3500ms, "a.bin", 0);
  at(4500ms, "a.bin", MiB);
  EXPECT_EQ(screen.events.back(), "show:a.bin  1.0 MiB / 8.0 MiB  12%  1.0 MiB/s");
}

TEST_F(RunProgressDisplayTest, ARunTakesTheRowOfARequestsLine) {
  at(0ms, "a.bin", 0);
  at(1s, "a.bin", MiB);
  // The end of a run is not the end of a request.
  display.endRun();
  EXPECT_EQ(screen.events.size(), 1U);
  runAt(1100ms, 0, 0);
  runAt(2000ms, 0, 0);
  EXPECT_EQ(screen.events.size(), 2U);
  EXPECT_EQ(screen.events.back(), "erase");
  runAt(2100ms, 1, MiB);
  EXPECT_EQ(screen.events.back(), "show:1/10 files  1.0 MiB / 10.0 MiB  10%  1.0 MiB/s");
}

TEST_F(RunProgressDisplayTest, ClearsTheLineForAnotherAndDrawsItAgainAtItsPace) {
  runAt(0ms, 0, 0);
  display.clear(); // nothing shown yet: nothing to erase
  runAt(1s, 1, MiB);
  display.clear();
  display.clear();
  EXPECT_EQ(screen.events.size(), 2U);
  EXPECT_EQ(screen.events.back(), "erase");
  // Back at the next redrawing, a quarter of a second after the last.
  runAt(1100ms, 1, MiB);
  EXPECT_EQ(screen.events.size(), 2U);
  runAt(1250ms, 2, 2 * MiB);
  EXPECT_EQ(screen.events.size(), 3U);
  display.clear();
  // What was cleared is not erased again when the run ends.
  display.endRun();
  EXPECT_EQ(screen.events.back(), "erase");
  EXPECT_EQ(screen.events.size(), 4U);
  // A request's line is cleared the same way.
  at(2s, "a.bin", 0);
  at(3s, "a.bin", MiB);
  display.clear();
  display.end();
  EXPECT_EQ(screen.events.size(), 6U);
  EXPECT_EQ(screen.events.back(), "erase");
}

TEST_F(RunProgressDisplayTest, FitsTheRunsLineToTheWidthOfTheMoment) {
  runAt(0ms, 0, 0);
  screen.width = 13;
  runAt(1s, 12, 0, 200);
  screen.width = 1;
  runAt(2s, 12, 0, 200);
  // One column stays free, so that the terminal never wraps the line.
  EXPECT_EQ(screen.events, (std::vector<std::string>{"show:12/200 files", "show:1"}));
}

TEST_F(RunProgressDisplayTest, MeasuresAfreshWhenTheBytesSentGoBack) {
  runAt(0ms, 0, 0);
  runAt(1s, 0, 4 * MiB);
  // A body sent again from its start counts its bytes anew.
  runAt(2s, 0, 2 * MiB);
  runAt(3s, 0, 3 * MiB);
  ASSERT_EQ(screen.events.size(), 3U);
  EXPECT_EQ(screen.events[1], "show:0/10 files  2.0 MiB / 10.0 MiB  20%  0 B/s");
  EXPECT_EQ(screen.events[2], "show:0/10 files  3.0 MiB / 10.0 MiB  30%  1.0 MiB/s");
}

// A file descriptor closed when it goes.
class OwnedFd {
public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Counts the clearings asked of it.
class ClearCountingProgress final : public TerminalProgress {
public:
  void requestProgress(const RequestProgress&) override {}
  void requestEnded() override {}
  void runProgress(const RunProgress&) override {}
  void runEnded() override {}
  void clearForLine() noexcept override { ++clearings; }

  int clearings = 0;
};

TEST(LineFilterTest, ClearsTheProgressLineOnlyForLinesBoundForATerminal) {
  const OwnedFd controller(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_GE(controller.get(), 0);
  ASSERT_EQ(::grantpt(controller.get()), 0);
  ASSERT_EQ(::unlockpt(controller.get()), 0);
  const OwnedFd terminal(::open(::ptsname(controller.get()), O_RDWR | O_NOCTTY));
  ASSERT_GE(terminal.get(), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const OwnedFd reading(pipeEnds[0]);
  const OwnedFd writing(pipeEnds[1]);

  ClearCountingProgress progress;
  const auto onTerminal = lineFilterFor(terminal.get(), &progress);
  ASSERT_TRUE(onTerminal);
  EXPECT_EQ(onTerminal("a\tb"), "a\\tb");
  EXPECT_EQ(progress.clearings, 1);
  // Lines into a pipe pass as they are, and leave the terminal's row alone.
  EXPECT_FALSE(lineFilterFor(writing.get(), &progress));
  // Without progress, a terminal's lines are still escaped.
  const auto withoutProgress = lineFilterFor(terminal.get(), nullptr);
  ASSERT_TRUE(withoutProgress);
  EXPECT_EQ(withoutProgress("\x1b[2J"), "\\x1b[2J");
  EXPECT_EQ(progress.clearings, 1);
}

TEST(TransferRateTest, MeasuresOverTheLastSeconds) {
  const auto start = Clock::now();
  TransferRate rate(3s);
  EXPECT_EQ(rate.bytesPerSecond(), 0);
  rate.restart(start, 0);
  EXPECT_EQ(rate.bytesPerSecond(), 0);
  // 1 MiB/s for four seconds, then nothing moves.
  for (int second = 1; second <= 4; ++second) {
    rate.record(start + std::chrono::seconds(second), second * MiB);
  }
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond(), MiB);
  rate.record(start + 5s, 4 * MiB);
  rate.record(start + 6s, 4 * MiB);
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond(), MiB / 3.0);
  rate.record(start + 7s, 4 * MiB);
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond(), 0);
  // A body sent again from its start measures afresh.
  rate.record(start + 8s, MiB);
  rate.record(start + 9s, 3 * MiB);
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond(), 2 * MiB);
}

TEST(ProgressWantedTest, OnlyOnATerminalThatIsNotDumbNorTurnedOff) {
  struct Case {
    StreamKind errorStream;
    std::map<std::string, std::string> variables;
    bool wanted;
  };
  const Case cases[] = {
      {StreamKind::terminal, {}, true},
      {StreamKind::terminal, {{"TERM", "xterm-256color"}}, true},
      {StreamKind::terminal, {{"DORVS_PROGRESS", "1"}}, true},
      {StreamKind::terminal, {{"TERM", "dumb"}}, false},
      {StreamKind::terminal, {{"DORVS_PROGRESS", "0"}}, false},
      {StreamKind::other, {}, false},
      {StreamKind::other, {{"TERM", "xterm"}, {"DORVS_PROGRESS", "1"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressWanted(c.errorStream, testing::environmentOf(c.variables)), c.wanted)
        << (c.errorStream == StreamKind::terminal ? "terminal" : "other") << " "
        << ::testing::PrintToString(c.variables);
  }
}

} // namespace
TEST(ProgressSettingTest, TakesZeroOneOrEmptyAndRefusesAnythingElseByName) {
  const std::optional<std::string> taken[] = {std::nullopt, "", "0", "1"};
  const std::string refused[] = {"false", "off", "2", "01", " 1", "1 ", "yes", "-1"};
  const auto environmentWith = [](const std::optional<std::string>& value) -> Environment {
    return [value](const std::string& name) {
      return name == "DORVS_PROGRESS" ? value : std::nullopt;
    };
  };
  for (const auto& value : taken) {
    EXPECT_NO_THROW(checkProgressSetting(environmentWith(value))) << value.value_or("(unset)");
  }
  for (const auto& value : refused) {
    try {
      checkProgressSetting(environmentWith(value));
      ADD_FAILURE() << "taken: \"" << value << "\"";
    } catch (const SettingsError& error) {
      EXPECT_STREQ(error.what(), "DORVS_PROGRESS must be 0 (no progress line), or 1 or empty "
                                 "(a progress line when the error stream is a terminal)");
    }
  }
}

} // namespace dorvs
