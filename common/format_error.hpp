#pragma once

#include <stdexcept>

namespace dorvs {

// Malformed text: a command line, a response of the service or a setting's syntax.
// The run frame reports it with the usage text; its message is shown unchanged.
class FormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace dorvs
