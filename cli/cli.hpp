#pragma once

// The command-line front end: the option table, the parser of the command line and the
// usage text made from the same table. Knows nothing of storage.

#include "common/line_output.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

// One flag of the option table: off unless given, takes no value, cannot be negated.
struct OptionSpec {
  std::string longName;
  std::optional<char> shortName;
  std::string helpText;
};

// The read-only result of one parse; holds copies, not views of the parsed list.
class ParsedArguments {
public:
  ParsedArguments(std::map<std::string, bool, std::less<>> givenByLongName,
                  std::vector<std::string> positionals, std::vector<std::string> arguments);

  // Returns whether the option with this long name was given in any of its forms.
  // Throws std::invalid_argument for a name that is not in the option table.
  bool wasGiven(std::string_view longName) const;
  // Returns the arguments that are not options, in the order they were given.
  const std::vector<std::string>& positionals() const { return positionals_; }
  // Returns the whole list that was parsed, unchanged.
  const std::vector<std::string>& arguments() const { return arguments_; }

private:
  std::map<std::string, bool, std::less<>> givenByLongName_;
  std::vector<std::string> positionals_;
  std::vector<std::string> arguments_;
};

// The ordered option table, with the parser and the usage block made from it.
class ArgumentParser {
public:
  // Appends a flag to the table. Throws std::invalid_argument for a long name that is empty,
  // holds a character other than letters, digits, "-" and "_", or is already defined, and
  // for a short name that is no ASCII letter or digit or is already defined.
  void defineFlag(std::string longName, std::optional<char> shortName, std::string helpText);

  // Parses the arguments (without the program's own name); throws FormatError at the first
  // malformed one. The parser itself does not change.
  ParsedArguments parseArguments(const std::vector<std::string>& arguments) const;

  // Returns the options block of the usage text: one aligned row per option, in table order,
  // with no line break after the last row.
  std::string usageText() const;

  // Returns the table in order of definition.
  const std::vector<OptionSpec>& options() const { return options_; }

private:
  std::vector<OptionSpec> options_;
};

// Returns a parser holding the tool's flags: "help" (-h), "verbose" (-v) and "version".
ArgumentParser buildParser();

// Prints the usage header line, then the options block.
void printUsage(const ArgumentParser& parser, LineOutput& out);

} // namespace dorvs
