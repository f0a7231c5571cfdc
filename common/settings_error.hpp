#pragma once

#include <stdexcept>

namespace dorvs {

// A setting of the tool is missing or malformed. The message names the setting and
// never holds the API key.
class SettingsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace dorvs
