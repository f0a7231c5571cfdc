// The rules that turn a command line into a ParsedArguments. For each argument the first
// rule that applies decides: the end-of-options marker, a lone short flag, a group of short
// flags, a long option; anything else is a positional.

#include "cli/characters.hpp"
#include "cli/cli.hpp"
#include "common/format_error.hpp"

#include <algorithm>

namespace dorvs {
namespace {

constexpr std::string_view endOfOptions = "--";
constexpr std::string_view negationPrefix = "no-";

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

FormatError unknownLoneShortFlag(char name) {
  return FormatError("Could not find an option or flag " + quoted("-" + std::string(1, name)) +
                     ".");
}

FormatError unknownShortName(char name) {
  return FormatError("Could not find an option with short name " +
                     quoted("-" + std::string(1, name)) + ".");
}

FormatError valueForShortFlag(char name, std::string_view value) {
  return FormatError("Option " + quoted("-" + std::string(1, name)) +
                     " is a flag and cannot handle value " + quoted(value) + ".");
}

FormatError valueForLongFlag(std::string_view name) {
  return FormatError("Flag option " + quoted(name) + " should not be given a value.");
}

FormatError negatedFlag(std::string_view name) {
  return FormatError("Cannot negate option " + quoted(name) + ".");
}

FormatError unknownLongName(std::string_view name) {
  return FormatError("Could not find an option named " + quoted(name) + ".");
}

// The working state of one parse: the table it reads, the options given so far and the
// positionals collected so far.
class Parse {
public:
  explicit Parse(const std::vector<OptionSpec>& options) : options_(options) {
    for (const auto& option : options) {
      givenByLongName_.emplace(option.longName, false);
    }
  }

  // Takes the arguments in order; stops at the end-of-options marker or the first error.
  void takeAll(const std::vector<std::string>& arguments) {
    for (auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
      if (*argument == endOfOptions) {
        positionals_.insert(positionals_.end(), std::next(argument), arguments.end());
        return;
      }
      if (!takeLoneShortFlag(*argument) && !takeShortGroup(*argument) &&
          !takeLongOption(*argument)) {
        positionals_.push_back(*argument);
      }
    }
  }

  ParsedArguments result(const std::vector<std::string>& arguments) && {
    return ParsedArguments(std::move(givenByLongName_), std::move(positionals_), arguments);
  }

private:
  // "-c" with a letter or digit c.
  bool takeLoneShortFlag(std::string_view argument) {
    if (argument.size() != 2 || argument[0] != '-' || !isLetterOrDigit(argument[1])) {
      return false;
    }
    const OptionSpec* option = findShort(argument[1]);
    if (option == nullptr) {
      throw unknownLoneShortFlag(argument[1]);
    }
    markGiven(*option);
    return true;
  }

  // "-" followed by a run of letters and digits and a tail without line breaks.
  bool takeShortGroup(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-' || !isLetterOrDigit(argument[1])) {
      return false;
    }
    const auto tailStart = std::find_if_not(argument.begin() + 1, argument.end(), isLetterOrDigit);
    const std::string_view run(argument.begin() + 1, tailStart);
    const std::string_view tail(tailStart, argument.end());
    if (holdsLineBreak(tail)) {
      return false;
    }
    if (findShort(run.front()) == nullptr) {
      throw unknownShortName(run.front());
    }
    if (!tail.empty()) {
      throw valueForShortFlag(run.front(), std::string(run.substr(1)) + std::string(tail));
    }
    for (const char name : run) {
      const OptionSpec* option = findShort(name);
      if (option == nullptr) {
        throw unknownShortName(name);
      }
      markGiven(*option);
    }
    return true;
  }

  // "--name" or "--name=value", the name made of name characters (possibly none) and the
  // value free of line breaks.
  bool takeLongOption(std::string_view argument) {
    if (!argument.starts_with("--")) {
      return false;
    }
    const std::string_view body = argument.substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const bool hasValue = equals != std::string_view::npos;
    if (!std::all_of(name.begin(), name.end(), isNameCharacter) ||
        (hasValue && holdsLineBreak(body.substr(equals + 1)))) {
      return false;
    }
    if (const OptionSpec* option = findLong(name)) {
      if (hasValue) {
        throw valueForLongFlag(name);
      }
      markGiven(*option);
      return true;
    }
    if (name.starts_with(negationPrefix) && findLong(name.substr(negationPrefix.size()))) {
      throw negatedFlag(name);
    }
    throw unknownLongName(name);
  }

  const OptionSpec* findShort(char name) const {
    const auto option = std::find_if(options_.begin(), options_.end(),
                                     [&](const OptionSpec& o) { return o.shortName == name; });
    return option == options_.end() ? nullptr : &*option;
  }

  const OptionSpec* findLong(std::string_view name) const {
    const auto option = std::find_if(options_.begin(), options_.end(),
                                     [&](const OptionSpec& o) { return o.longName == name; });
    return option == options_.end() ? nullptr : &*option;
  }

  void markGiven(const OptionSpec& option) { givenByLongName_[option.longName] = true; }

  const std::vector<OptionSpec>& options_;
  std::map<std::string, bool, std::less<>> givenByLongName_;
  std::vector<std::string> positionals_;
};

} // namespace

ParsedArguments ArgumentParser::parseArguments(const std::vector<std::string>& arguments) const {
  Parse parse(options_);
  parse.takeAll(arguments);
  return std::move(parse).result(arguments);
}

} // namespace dorvs
