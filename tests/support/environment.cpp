/*
 * Wraps a map in a lookup that owns it, yielding nullopt for a missing name but an empty string
 * for an empty value.
 */
#include "tests/support/environment.hpp"

#include <utility>

namespace dorvs::testing {

Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

} // namespace dorvs::testing
