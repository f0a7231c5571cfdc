/*
 * Keeps what one parse found and answers queries by long name.
 */
#include "cli/cli.hpp"

#include <stdexcept>

namespace dorvs {

ParsedArguments::ParsedArguments(std::map<std::string, bool, std::less<>> givenByLongName,
                                 std::vector<std::string> positionals,
                                 std::vector<std::string> arguments)
    : givenByLongName_(std::move(givenByLongName)), positionals_(std::move(positionals)),
      arguments_(std::move(arguments)) {}

bool ParsedArguments::wasGiven(std::string_view longName) const {
  const auto entry = givenByLongName_.find(longName);
  // Parsing seeds the map with false for each option in the table, so a missing entry means the
  // caller asked for an undefined name, not that the user left the flag out.
  if (entry == givenByLongName_.end()) {
    throw std::invalid_argument("Could not find an option named \"" + std::string(longName) +
                                "\".");
  }
  return entry->second;
}

} // namespace dorvs
