#include "terminal/progress_display.hpp"
#include "terminal/terminal.hpp"
#include "terminal/transfer_rate.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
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

class ProgressDisplayTest : public testing::Test {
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
  // A report a second apart, as while waiting for the answer, is always drawn.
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
    const Environment environment = [&c](const std::string& name) -> std::optional<std::string> {
      const auto found = c.variables.find(name);
      return found == c.variables.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(progressWanted(c.errorStream, environment), c.wanted)
        << (c.errorStream == StreamKind::terminal ? "terminal" : "other") << " "
        << testing::PrintToString(c.variables);
  }
}

} // namespace
} // namespace dorvs
