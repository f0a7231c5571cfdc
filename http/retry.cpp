/*
 * Decides whether a failed request gets another try and how long it waits first.
 * RetryPolicy::decideAfterFailure compares the failures with the allowance, takes the wait from
 * retryWait and tells the matching notice. It does not sleep: the wait goes back to the caller.
 * Time and randomness come in through RetryClock.
 */
#include "http/retry.hpp"

#include "common/whole_number.hpp"
#include "http/try_class.hpp"

#include <algorithm>
#include <cmath>
#include <curl/curl.h>
#include <memory>
#include <random>
#include <thread>
#include <utility>

namespace dorvs {
namespace {

using std::chrono::milliseconds;

// Rounds a wait to the tenth of a second that the notice shows.
milliseconds toTenths(double seconds) {
  // 2.52 s becomes 25.2 tenths, rounds to 25 and gives 2500 ms.
  return milliseconds(static_cast<long long>(std::llround(seconds * 10)) * 100);
}

} // namespace

RetryClock systemRetryClock() {
  // Shared, so that copies of the clock draw from one sequence instead of each repeating the same
  // numbers.
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  return {
      [] { return std::chrono::system_clock::now(); },
      [generator] { return std::uniform_real_distribution<double>(0.5, 1.0)(*generator); },
      [](milliseconds wait) { std::this_thread::sleep_for(wait); },
  };
}

bool isPassingStatus(int status) {
  return classOfStatus(status) == TryClass::passing;
}

// Tries the value as a whole number of seconds first and as a date second, once the blanks around
// it are gone.
std::optional<milliseconds> retryAfterWait(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (const auto seconds =
          wholeNumberOf(value, static_cast<std::uint64_t>(retryAfterLimit.count()))) {
    return milliseconds(std::chrono::seconds(static_cast<long long>(*seconds)));
  }
  const auto date = curl_getdate(std::string(value).c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read as a date; the caller then falls back to the
  // backoff.
  if (date < 0) {
    return std::nullopt;
  }
  // A date far ahead waits the longest wait; clamped first, it converts without overflow.
  if (date - std::chrono::system_clock::to_time_t(now) > retryAfterLimit.count() + 1) {
    return milliseconds(retryAfterLimit);
  }
  const auto wait = std::chrono::system_clock::from_time_t(date) - now;
  // A date already past gives a wait of zero, not a negative one.
  const auto clamped = std::clamp<std::chrono::system_clock::duration>(
      wait, std::chrono::system_clock::duration::zero(), retryAfterLimit);
  // Round up to the tenth, so that the wait never ends before the date.
  const auto tenths = (std::chrono::duration_cast<milliseconds>(clamped).count() + 99) / 100;
  return milliseconds(tenths * 100);
}

// A readable Retry-After is used as it is, without the random factor. attempt must be at least 1,
// since the shift below takes attempt - 1.
milliseconds retryWait(int attempt, const std::optional<std::string>& retryAfter,
                       const RetryClock& clock) {
  if (retryAfter) {
    if (const auto asked = retryAfterWait(*retryAfter, clock.now())) {
      return *asked;
    }
  }
  // Attempt 5 gives 16 s; attempt 6 would give 32, above the limit, so from there on the limit
  // stands in and the shift stays small.
  const auto doubling = attempt >= 6 ? backoffLimit.count() : (1LL << (attempt - 1));
  const auto base = std::min<long long>(doubling, backoffLimit.count());
  // Holds the factor in range whatever the clock returns. Attempt 3 with 0.63 waits 4 * 0.63 =
  // 2.52 s, shown and slept as 2.5 s.
  const auto factor = std::clamp(clock.randomFactor(), 0.5, 1.0);
  return toTenths(static_cast<double>(base) * factor);
}

std::string retryNotice(const std::string& path, const std::string& whatFailed, milliseconds wait,
                        int attempt, int retries) {
  // Whole-number arithmetic shows exactly the wait: 2500 ms is 25 tenths, written "2.5".
  const auto tenths = wait.count() / 100;
  const auto seconds = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  return path + ": " + whatFailed + "; trying again in " + seconds + " s (" +
         std::to_string(attempt) + " of " + std::to_string(retries) + ")";
}

std::string giveUpNotice(const std::string& path, const std::string& whatFailed, int retries) {
  return path + ": " + whatFailed + "; no tries left (" + std::to_string(retries) + " tried again)";
}

RetryPolicy::RetryPolicy(int retries, RetryClock clock, NoticeSink notices)
    : retries_(retries), clock_(std::move(clock)), notices_(std::move(notices)) {}

RetryPolicy RetryPolicy::withoutRetries() const {
  return RetryPolicy(0, clock_, notices_);
}

NextTry RetryPolicy::decideAfterFailure(const std::string& subject, const std::string& whatFailed,
                                        int failures, const std::optional<std::string>& retryAfter,
                                        TellNewTry telling) const {
  // With 3 retries, failures 1 to 3 each earn a new try and the fourth gives up. With none
  // allowed, no notice is told, as nothing was tried again.
  if (failures > retries_) {
    if (retries_ > 0) {
      tell(giveUpNotice(subject, whatFailed, retries_));
    }
    return {};
  }
  const auto wait = retryWait(failures, retryAfter, clock_);
  if (telling == TellNewTry::asTryingAgain) {
    tell(retryNotice(subject, whatFailed, wait, failures, retries_));
  }
  return {true, wait};
}

void RetryPolicy::tell(const std::string& line) const {
  if (notices_) {
    notices_(line);
  }
}

} // namespace dorvs
