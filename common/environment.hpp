#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

// Looks up an environment variable; absent when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Returns the process's own environment.
Environment processEnvironment();

// Reads a whole number from the variable: digits only, leading zeros allowed, from lowest to
// highest; unsetValue when the variable is not set. Throws SettingsError naming the variable,
// the range and unsetValue, and never repeating the value.
long readWholeNumber(const Environment& environment, std::string_view name, long lowest,
                     long highest, long unsetValue, std::string_view unit);

} // namespace dorvs
