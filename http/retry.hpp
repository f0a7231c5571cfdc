#pragma once

#include "common/line_output.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

inline constexpr int maxRetries = 10;
inline constexpr std::chrono::seconds retryAfterLimit{60};
inline constexpr std::chrono::seconds backoffLimit{30};

// What a wait before a new try needs from the world; tests hand in their own.
struct RetryClock {
  // Returns the wall-clock time, against which an HTTP date in Retry-After is read.
  std::function<std::chrono::system_clock::time_point()> now;
  // Returns a factor from 0.5 to 1 that spreads the waits of many clients apart.
  std::function<double()> randomFactor;
  // Waits for the given time.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Returns the clock of the real world: the system clock, a seeded random source, a sleep.
RetryClock systemRetryClock();

// Returns whether a status says the server may take the request a moment later: 408, 429,
// 500, 502, 503 and 504.
bool isPassingStatus(int status);

// Returns the wait that a Retry-After value asks for (seconds, or an HTTP date), at most
// 60 s; absent when the value is neither.
std::optional<std::chrono::milliseconds> retryAfterWait(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

// Returns the wait before new try number `attempt` (1 for the first): Retry-After when
// the response gave one, else 1, 2, 4, 8 ... s up to 30 s, times the random factor; always
// a whole number of tenths of a second.
std::chrono::milliseconds retryWait(int attempt, const std::optional<std::string>& retryAfter,
                                    const RetryClock& clock);

// Returns the line that announces a new try:
// "{path}: {what failed}; trying again in {s} s ({attempt} of {retries})".
std::string retryNotice(const std::string& path, const std::string& whatFailed,
                        std::chrono::milliseconds wait, int attempt, int retries);

// Returns the line that announces that the last try failed in a passing way:
// "{path}: {what failed}; no tries left ({retries} tried again)".
std::string giveUpNotice(const std::string& path, const std::string& whatFailed, int retries);

// What follows a try that failed in a passing way: another try after wait, or none.
struct NextTry {
  bool again = false;
  std::chrono::milliseconds wait{0};
};

// Whether the policy tells a new try itself ("trying again"), or leaves it to the caller,
// which tells it in its own words.
enum class TellNewTry { asTryingAgain, byCaller };

// The one rule for new tries of a run: how many a request that keeps failing in a passing
// way earns, how long each waits (Retry-After, else the doubling backoff), and the notices
// of each new try and of the last failure. The transport and the resumable upload both
// follow it.
class RetryPolicy {
public:
  // Allows `retries` new tries, waits by clock and tells notices, when given.
  RetryPolicy(int retries, RetryClock clock, NoticeSink notices);

  // Returns how many new tries a request may have.
  int retries() const { return retries_; }
  // Returns the same policy allowing no new try, for a request that is never sent again.
  RetryPolicy withoutRetries() const;

  // Decides what follows failure number `failures` in a row (1 for the first) of subject,
  // as whatFailed names it, given the Retry-After of its response. Tells "trying again" (when
  // asked to) for another try, and "no tries left" when the last allowed one failed.
  NextTry decideAfterFailure(const std::string& subject, const std::string& whatFailed,
                             int failures, const std::optional<std::string>& retryAfter,
                             TellNewTry telling = TellNewTry::asTryingAgain) const;
  // Tells a notice when the policy has somewhere to tell it.
  void tell(const std::string& line) const;
  // Returns the clock the policy waits by.
  const RetryClock& clock() const { return clock_; }

private:
  int retries_;
  RetryClock clock_;
  NoticeSink notices_;
};

} // namespace dorvs
