/*
 * Builds the option table one flag at a time, refusing a bad entry before it is stored. The parser
 * and the usage text both read this table, so its names must be unique and typeable.
 */
#include "cli/characters.hpp"
#include "cli/cli.hpp"

#include <algorithm>
#include <stdexcept>

namespace dorvs {
namespace {

void checkLongName(const std::vector<OptionSpec>& options, const std::string& longName) {
  // The empty test is separate because all_of is true for an empty range. Barring "=" matters too:
  // parsing cuts "--name=value" at the first "=", so a name holding one could never match.
  if (longName.empty() || !std::all_of(longName.begin(), longName.end(), isNameCharacter)) {
    throw std::invalid_argument("Long option name \"" + longName +
                                "\" must be made of letters, digits, \"-\" and \"_\".");
  }
  const bool taken = std::any_of(options.begin(), options.end(), [&](const OptionSpec& option) {
    return option.longName == longName;
  });
  if (taken) {
    throw std::invalid_argument("Option \"" + longName + "\" is already defined.");
  }
}

void checkShortName(const std::vector<OptionSpec>& options, std::optional<char> shortName) {
  if (!shortName) {
    return;
  }
  if (!isLetterOrDigit(*shortName)) {
    throw std::invalid_argument("Short option name \"" + std::string(1, *shortName) +
                                "\" must be an ASCII letter or digit.");
  }
  // shortName is set by now, so options without a short name never count as a clash.
  const bool taken = std::any_of(options.begin(), options.end(), [&](const OptionSpec& option) {
    return option.shortName == shortName;
  });
  if (taken) {
    throw std::invalid_argument("Short option name \"" + std::string(1, *shortName) +
                                "\" is already defined.");
  }
}

} // namespace

void ArgumentParser::defineFlag(std::string longName, std::optional<char> shortName,
                                std::string helpText) {
  // Both checks run before the append, so a refused flag leaves the table unchanged.
  checkLongName(options_, longName);
  checkShortName(options_, shortName);
  options_.push_back({std::move(longName), shortName, std::move(helpText)});
}

} // namespace dorvs
