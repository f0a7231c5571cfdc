#include "http/stall_watch.hpp"

#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace dorvs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = StallWatch::Clock;

const Clock::time_point start{};

// Feeds the watch one check every half second with the bytes moved so far, as libcurl's
// callbacks would; returns the first phase found stalled and after how many checks.
struct Verdict {
  std::optional<ExchangePhase> phase;
  int checks = 0;
};

Verdict watchSending(StallWatch& watch, const std::vector<std::uint64_t>& bytesPerCheck) {
  watch.startSending(start);
  std::uint64_t moved = 0;
  for (std::size_t i = 0; i < bytesPerCheck.size(); ++i) {
    moved += bytesPerCheck[i];
    if (auto phase = watch.check(start + milliseconds(500) * static_cast<int>(i + 1), moved)) {
      return {phase, static_cast<int>(i + 1)};
    }
  }
  return {};
}

TEST(StallWatchTest, SendingStallsWhenFewerThanNBytesMoveOverNSeconds) {
  // Bytes moved at each check, one check every half second; N is 10.
  auto checks = [](std::initializer_list<std::pair<int, std::uint64_t>> runs) {
    std::vector<std::uint64_t> bytes;
    for (const auto& [count, each] : runs) {
      bytes.insert(bytes.end(), static_cast<std::size_t>(count), each);
    }
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<std::uint64_t> bytesPerCheck;
    std::optional<int> stalledAtCheck;
  } cases[] = {
      {"steady flow", checks({{60, 1000}}), std::nullopt},
      {"two bytes a second: 20 over N seconds", checks({{60, 1}}), std::nullopt},
      // The window runs from the first check, half a second in.
      {"nothing moves", checks({{60, 0}}), 21},
      {"a burst, then nothing", checks({{1, 5000}, {59, 0}}), 21},
      // The last bytes moved at check 10 (5 s in): the stall shows N seconds later.
      {"flow, then nothing for N seconds", checks({{10, 1000}, {50, 0}}), 30},
  };
  for (const auto& c : cases) {
    StallWatch watch(seconds(10));
    const auto verdict = watchSending(watch, c.bytesPerCheck);
    if (c.stalledAtCheck) {
      EXPECT_EQ(verdict.phase, ExchangePhase::sending) << c.name;
      EXPECT_EQ(verdict.checks, *c.stalledAtCheck) << c.name;
    } else {
      EXPECT_EQ(verdict.phase, std::nullopt) << c.name << " at check " << verdict.checks;
    }
  }
}

TEST(StallWatchTest, TheWholeResponseMustArriveWithinNSecondsOfTheRequestsEnd) {
  StallWatch watch(seconds(5));
  EXPECT_EQ(watch.phase(), ExchangePhase::connecting);
  EXPECT_EQ(watch.check(start + seconds(100), 0), std::nullopt) << "connecting has its own timer";
  watch.startSending(start + seconds(100));
  watch.finishSending(start + seconds(101));
  EXPECT_EQ(watch.phase(), ExchangePhase::waitingForResponse);
  // Bytes that keep trickling do not move the deadline.
  EXPECT_EQ(watch.check(start + seconds(105), 1000), std::nullopt);
  EXPECT_EQ(watch.check(start + seconds(106), 1001), ExchangePhase::waitingForResponse);
  watch.headArrived();
  EXPECT_EQ(watch.check(start + seconds(106), 1002), ExchangePhase::readingResponse);
  // The deadline is set by the first end of the request only.
  watch.finishSending(start + seconds(200));
  EXPECT_EQ(watch.check(start + seconds(107), 1003), ExchangePhase::readingResponse);
}

} // namespace
} // namespace dorvs
