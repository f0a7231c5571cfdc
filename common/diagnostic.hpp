#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace dorvs {

// A failure that may know what the user can do about it.
class HintedError : public std::runtime_error {
public:
  HintedError(const std::string& text, std::optional<std::string> hint)
      : std::runtime_error(text), hint_(std::move(hint)) {}

  // Returns what the user may do next, when the cause is known well enough to say.
  const std::optional<std::string>& hint() const { return hint_; }

private:
  std::optional<std::string> hint_;
};

// Returns the diagnostic of a failure that ends the run: its text form, led by what to do
// next when the failure knows it.
std::string diagnosticText(const std::exception& error);

} // namespace dorvs
