/*
 * Puts a HintedError's hint first, as "hint (text)"; an error without one gives its what() alone.
 */
#include "common/diagnostic.hpp"

namespace dorvs {

std::string diagnosticText(const std::exception& error) {
  const auto* hinted = dynamic_cast<const HintedError*>(&error);
  if (hinted == nullptr || !hinted->hint()) {
    return error.what();
  }
  return *hinted->hint() + " (" + error.what() + ")";
}

} // namespace dorvs
