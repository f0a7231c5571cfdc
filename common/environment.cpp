/*
 * Reads bounded whole numbers from settings through an Environment function, so the lookup can be
 * replaced. An unset variable yields the caller's default, while a malformed or out-of-range one
 * throws.
 */
#include "common/environment.hpp"

#include "common/settings_error.hpp"

#include <algorithm>
#include <cstdlib>

namespace dorvs {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns the digits' value, or none when they are not digits only or the value passes limit.
std::optional<long> digitsValue(std::string_view digits, long limit) {
  // all_of accepts an empty range, so without the first test a variable set to nothing would read
  // as 0.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    return std::nullopt;
  }
  long value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    // Checking after each digit stops long input early: with limit 60, "075" goes 0, 7, 75 and is
    // refused. The limit must leave room in a long for one more digit.
    if (value > limit) {
      return std::nullopt;
    }
  }
  return value;
}

} // namespace

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    // Copied because a later change to the environment may invalidate getenv's pointer.
    return std::string(value);
  };
}

long readWholeNumber(const Environment& environment, std::string_view name, long lowest,
                     long highest, long unsetValue, std::string_view unit) {
  const auto value = environment(std::string(name));
  if (!value) {
    return unsetValue;
  }
  const auto number = digitsValue(*value, highest);
  if (!number || *number < lowest) {
    throw SettingsError(std::string(name) + " must be a whole number" +
                        (unit.empty() ? "" : " of " + std::string(unit)) + " from " +
                        std::to_string(lowest) + " to " + std::to_string(highest) +
                        ", in digits only (unset, it is " + std::to_string(unsetValue) + ")");
  }
  return *number;
}

} // namespace dorvs
