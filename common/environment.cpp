/*
 * Reads settings through a lookup function, so the number reader works with whatever source the
 * caller passes. A variable set to empty text counts as set.
 */
#include "common/environment.hpp"

#include "common/settings_error.hpp"
#include "common/whole_number.hpp"

#include <cstdlib>

namespace dorvs {

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    // Copied, since a later change to the environment may invalidate what getenv returned.
    return std::string(value);
  };
}

long readWholeNumber(const Environment& environment, std::string_view name, long lowest,
                     long highest, long unsetValue, std::string_view unit) {
  const auto value = environment(std::string(name));
  if (!value) {
    // The default skips the range check.
    return unsetValue;
  }
  const auto largest = static_cast<std::uint64_t>(highest);
  const auto number = wholeNumberOf(*value, largest + 1);
  // The upper bound is tested first, so the cast to long cannot overflow; highest must not be
  // negative, or largest would wrap.
  if (!number || *number > largest || static_cast<long>(*number) < lowest) {
    throw SettingsError(std::string(name) + " must be a whole number" +
                        (unit.empty() ? "" : " of " + std::string(unit)) + " from " +
                        std::to_string(lowest) + " to " + std::to_string(highest) +
                        ", in digits only (unset, it is " + std::to_string(unsetValue) + ")");
  }
  return static_cast<long>(*number);
}

} // namespace dorvs
