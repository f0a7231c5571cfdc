/*
 * Pins down how long a retry waits, how the wait is put into words and when a policy gives up.
 * Without a usable Retry-After the wait doubles from 1 s to at most 30 s and is then scaled by a
 * random factor; with one, the header sets it, up to 60 s. RetryPolicy decides from the number of
 * the failed try and tells its decision through a callback. FakeClock stands in for time,
 * randomness and sleep, and hands out its factors in the order of the draws.
 */
#include "http/retry.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that stands still at a fixed date, a random source that gives the factors it was
// handed in turn, and a sleep that only records.
struct FakeClock {
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::from_time_t(784111777); // Sun, 06 Nov 1994 08:49:37 GMT
  std::vector<double> factors;
  std::size_t nextFactor = 0;
  std::vector<milliseconds> slept;

  // The three functions capture this, so the FakeClock has to outlive the RetryClock and stay in
  // place. Drawing more factors than were handed over makes at() throw, which fails the test.
  RetryClock clock() {
    return {[this] { return now; }, [this] { return factors.at(nextFactor++); },
            [this](milliseconds wait) { slept.push_back(wait); }};
  }
};

// Attempts 6 and 7 would double to 32 s and 64 s, so both stop at 30 s.
TEST(RetryTest, WaitsDoubleFromOneSecondUpTo30TimesTheRandomFactor) {
  FakeClock fake;
  fake.factors = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.75};
  const auto clock = fake.clock();
  std::vector<milliseconds> waits;
  for (int attempt = 1; attempt <= 7; ++attempt) {
    waits.push_back(retryWait(attempt, std::nullopt, clock));
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                              seconds(16), seconds(30), seconds(30)}));
  EXPECT_EQ(retryWait(1, std::nullopt, clock), milliseconds(500));
  // The cap comes before the factor: 30 s times 0.5 is 15 s. Scaling the doubled 512 s first and
  // capping afterwards would give 30 s.
  EXPECT_EQ(retryWait(10, std::nullopt, clock), seconds(15));
  // Tenths of a second, as the notice shows them: 2 s times 0.75.
  EXPECT_EQ(retryWait(2, std::nullopt, clock), milliseconds(1500));
}

// The table runs at attempt 3, whose own wait would be 4 s, so a value that went unused would
// show. Blanks around the digits and leading zeros do no harm, what is too large becomes 60 s, and
// a date not after now gives no wait.
TEST(RetryTest, RetryAfterSetsTheWaitUpToSixtySeconds) {
  FakeClock fake;
  // Just two factors, for the two unusable values at the end. A third draw would throw, so the
  // table also shows that a usable Retry-After draws none.
  fake.factors = {1.0, 1.0};
  const auto clock = fake.clock();
  const struct {
    const char* value;
    milliseconds wait;
  } cases[] = {
      {"0", milliseconds(0)},
      {"7", seconds(7)},
      {" 7 ", seconds(7)},
      {"60", seconds(60)},
      {"61", seconds(60)},
      {"000000000000000000000000000000000005", seconds(5)},
      {"12345678901", seconds(60)}, // more than an int holds
      {"99999999999999999999999", seconds(60)},
      {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(60)},
      // Dates whose distance from now passes what the clock's durations hold.
      {"Mon, 01 Jan 2263 00:00:00 GMT", seconds(60)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(60)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryWait(3, std::string(c.value), clock), c.wait) << c.value;
  }
  // Neither seconds nor a date: the doubling wait, as if there were none.
  EXPECT_EQ(retryWait(3, std::string("soon"), clock), seconds(4));
  // A negative number is not taken as 0, as a past date is: it counts as no value.
  EXPECT_EQ(retryWait(3, std::string("-5"), clock), seconds(4));
}

TEST(RetryTest, AWaitUntilADateIsRoundedUpToTheTenth) {
  FakeClock fake;
  fake.now += milliseconds(250); // 08:49:37.250
  // 9.75 s are left until the date. Rounding down to 9.7 s would send the try before it, hence
  // 9800 ms.
  EXPECT_EQ(retryWait(1, std::string("Sun, 06 Nov 1994 08:49:47 GMT"), fake.clock()),
            milliseconds(9800));
}

// One decimal is shown even for whole seconds, and a blank in the path stays as it is.
TEST(RetryTest, TheNoticeNamesThePathTheFailureTheWaitAndTheCount) {
  EXPECT_EQ(retryNotice("scene.glb", "HTTP 503", milliseconds(1500), 1, 5),
            "scene.glb: HTTP 503; trying again in 1.5 s (1 of 5)");
  EXPECT_EQ(retryNotice("a b.json", "Connection reset by peer", seconds(30), 10, 10),
            "a b.json: Connection reset by peer; trying again in 30.0 s (10 of 10)");
  EXPECT_EQ(retryNotice("x", "HTTP 429", milliseconds(0), 2, 3),
            "x: HTTP 429; trying again in 0.0 s (2 of 3)");
}

TEST(RetryTest, TheLastNoticeSaysThatNoTriesAreLeft) {
  // The number counts the retries, so 3 tried again means four tries in all.
  EXPECT_EQ(giveUpNotice("a.json", "HTTP 503", 3),
            "a.json: HTTP 503; no tries left (3 tried again)");
}

// The third argument is the number of the try that failed. With 2 retries, failures 1 and 2 earn a
// new try and failure 3 brings the closing notice.
TEST(RetryPolicyTest, DecidesEachNewTryAndTellsItUntilNoneIsLeft) {
  FakeClock fake;
  fake.factors = {1.0, 1.0, 1.0};
  std::vector<std::string> told;
  const RetryPolicy policy(2, fake.clock(),
                           [&told](const std::string& line) { told.push_back(line); });
  const auto first = policy.decideAfterFailure("a.json", "HTTP 503", 1, std::nullopt);
  const auto second = policy.decideAfterFailure("a.json", "HTTP 503", 2, std::string("7"));
  const auto third = policy.decideAfterFailure("a.json", "HTTP 503", 3, std::nullopt);
  EXPECT_TRUE(first.again);
  EXPECT_EQ(first.wait, seconds(1));
  EXPECT_TRUE(second.again);
  EXPECT_EQ(second.wait, seconds(7));
  EXPECT_FALSE(third.again);
  EXPECT_EQ(told, (std::vector<std::string>{"a.json: HTTP 503; trying again in 1.0 s (1 of 2)",
                                            "a.json: HTTP 503; trying again in 7.0 s (2 of 2)",
                                            "a.json: HTTP 503; no tries left (2 tried again)"}));
}

// With TellNewTry::byCaller the policy still decides and works out the wait, 1 s times 0.5, but
// keeps silent. A policy without retries refuses the first failure and has no closing notice to
// give.
TEST(RetryPolicyTest, LeavesTheNoticeToTheCallerAndSaysNothingWithoutRetries) {
  FakeClock fake;
  fake.factors = {0.5};
  std::vector<std::string> told;
  const RetryPolicy policy(3, fake.clock(),
                           [&told](const std::string& line) { told.push_back(line); });
  const auto quiet =
      policy.decideAfterFailure("b", "HTTP 500", 1, std::nullopt, TellNewTry::byCaller);
  EXPECT_TRUE(quiet.again);
  EXPECT_EQ(quiet.wait, milliseconds(500));
  EXPECT_FALSE(policy.withoutRetries().decideAfterFailure("b", "HTTP 500", 1, std::nullopt).again);
  EXPECT_TRUE(told.empty());
}

} // namespace
} // namespace dorvs
