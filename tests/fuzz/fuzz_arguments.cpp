// Feeds arbitrary command lines to the tool's parser. The input is a list of arguments,
// each ended by a NUL byte (a last one may lack it), since no argument of a real command
// line can hold one. The parse either fails with a message of one of the six known shapes
// that names an argument before the first "--", or gives back the list unchanged with
// positionals drawn from it in order; anything else aborts.
#include "cli/cli.hpp"
#include "common/format_error.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "argument parser: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void check(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) {
    fail(what, detail);
  }
}

constexpr std::array<std::string_view, 3> longNames = {"help", "verbose", "version"};
constexpr std::string_view shortNames = "hv";

bool isLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isName(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isLetterOrDigit(c) || c == '-' || c == '_'; });
}

bool isLongName(std::string_view name) {
  return std::find(longNames.begin(), longNames.end(), name) != longNames.end();
}

bool isShortName(char c) {
  return shortNames.find(c) != std::string_view::npos;
}

Arguments splitOnNul(std::string_view input) {
  Arguments arguments;
  while (!input.empty()) {
    const auto end = input.find('\0');
    arguments.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return arguments;
}

// The arguments before the first "--", the only ones the parser may treat as options.
Arguments beforeEndOfOptions(const Arguments& arguments) {
  return {arguments.begin(), std::find(arguments.begin(), arguments.end(), "--")};
}

// Returns the text between prefix and suffix when message has that shape.
std::optional<std::string_view> fillIn(std::string_view message, std::string_view prefix,
                                       std::string_view suffix) {
  if (message.size() < prefix.size() + suffix.size() || !message.starts_with(prefix) ||
      !message.ends_with(suffix)) {
    return std::nullopt;
  }
  return message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
}

bool anyArgument(const Arguments& arguments, auto predicate) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const std::string& argument) { return predicate(argument); });
}

// A long option "--name" or "--name=...", as the argument that raised a message about name.
bool namesLongOption(std::string_view argument, std::string_view name) {
  return argument.starts_with("--") && argument.substr(2).starts_with(name) &&
         (argument.size() == 2 + name.size() || argument[2 + name.size()] == '=');
}

bool anyArgumentIs(const Arguments& arguments, std::string_view wanted) {
  return anyArgument(arguments, [&](std::string_view a) { return a == wanted; });
}

// The fill-ins of each message shape must fit it, and some argument must have raised it.
void checkLoneShortFlag(std::string_view c, const Arguments& options) {
  check(c.size() == 1 && isLetterOrDigit(c[0]) && !isShortName(c[0]), "lone short flag", c);
  check(anyArgumentIs(options, "-" + std::string(c)), "no argument is the lone short flag", c);
}

// The run of letters and digits after the leading "-" of a short group.
std::string_view runOf(std::string_view argument) {
  const auto end = std::find_if_not(argument.begin() + 1, argument.end(), isLetterOrDigit);
  return {argument.begin() + 1, end};
}

void checkShortName(std::string_view c, const Arguments& options) {
  check(c.size() == 1 && isLetterOrDigit(c[0]) && !isShortName(c[0]), "short name", c);
  check(anyArgument(options,
                    [&](std::string_view a) {
                      return a.size() > 2 && a[0] == '-' && runOf(a).find(c[0]) != a.npos;
                    }),
        "no group holds the short name", c);
}

void checkFlagGivenValue(std::string_view fill, const Arguments& options) {
  constexpr std::string_view separator = "\" is a flag and cannot handle value \"";
  check(fill.size() >= 1 + separator.size() && isShortName(fill[0]) &&
            fill.substr(1, separator.size()) == separator,
        "flag given a value", fill);
  const std::string_view value = fill.substr(1 + separator.size());
  check(!value.empty() && value.find_first_of("\r\n") == value.npos, "value of a flag", fill);
  check(anyArgumentIs(options, "-" + std::string(1, fill[0]) + std::string(value)),
        "no argument is the flag with its value", fill);
}

void checkLongFlagGivenValue(std::string_view name, const Arguments& options) {
  check(isLongName(name), "long flag given a value", name);
  check(anyArgument(
            options,
            [&](std::string_view a) { return a.starts_with("--" + std::string(name) + "="); }),
        "no argument gives the long flag a value", name);
}

void checkNegation(std::string_view name, const Arguments& options) {
  check(name.starts_with("no-") && isLongName(name.substr(3)), "negation", name);
  check(anyArgument(options, [&](std::string_view a) { return namesLongOption(a, name); }),
        "no argument is the negation", name);
}

void checkUnknownLongName(std::string_view name, const Arguments& options) {
  check(isName(name) && !isLongName(name) &&
            !(name.starts_with("no-") && isLongName(name.substr(3))),
        "unknown long name", name);
  check(anyArgument(options, [&](std::string_view a) { return namesLongOption(a, name); }),
        "no argument names the unknown long option", name);
}

struct MessageShape {
  std::string_view prefix;
  std::string_view suffix;
  void (*checkFillIn)(std::string_view fillIn, const Arguments& options);
};

// The six messages a malformed command line may raise, as the text around their fill-ins.
constexpr std::array<MessageShape, 6> messageShapes = {{
    {"Could not find an option or flag \"-", "\".", checkLoneShortFlag},
    {"Could not find an option with short name \"-", "\".", checkShortName},
    {"Option \"-", "\".", checkFlagGivenValue},
    {"Flag option \"", "\" should not be given a value.", checkLongFlagGivenValue},
    {"Cannot negate option \"", "\".", checkNegation},
    {"Could not find an option named \"", "\".", checkUnknownLongName},
}};

// Checks that the message has one of the six shapes and that an argument before the
// first "--" could have raised it.
void checkMessage(std::string_view message, const Arguments& options) {
  // An argument with a line break in it is never an option, so never raises anything.
  Arguments candidates;
  std::copy_if(options.begin(), options.end(), std::back_inserter(candidates),
               [](std::string_view a) { return a.find_first_of("\r\n") == a.npos; });
  for (const auto& shape : messageShapes) {
    if (const auto fill = fillIn(message, shape.prefix, shape.suffix)) {
      shape.checkFillIn(*fill, candidates);
      return;
    }
  }
  fail("a message of no known shape", message);
}

// Returns whether needles appear in haystack in the same order, not necessarily side by side.
bool isSubsequence(const Arguments& needles, Arguments::const_iterator from,
                   Arguments::const_iterator to) {
  for (const auto& needle : needles) {
    from = std::find(from, to, needle);
    if (from == to) {
      return false;
    }
    ++from;
  }
  return true;
}

// Whether the parser must have taken the argument as an option (or failed on it): a
// short group or a long option with no line break in it, or "--" itself.
bool mustBeOption(std::string_view argument) {
  if (argument.find_first_of("\r\n") != std::string_view::npos) {
    return false;
  }
  if (argument.size() >= 2 && argument[0] == '-' && isLetterOrDigit(argument[1])) {
    return true;
  }
  return argument.starts_with("--") && isName(argument.substr(2, argument.find('=') - 2));
}

// A short group made of letters and digits only, which holds the short name.
bool groupHolds(std::string_view argument, char shortName) {
  return argument.size() >= 2 && argument[0] == '-' &&
         std::all_of(argument.begin() + 1, argument.end(), isLetterOrDigit) &&
         argument.find(shortName) != std::string_view::npos;
}

void checkResult(const dorvs::ParsedArguments& parsed, const Arguments& arguments) {
  check(parsed.arguments() == arguments, "arguments differ from the input");
  const Arguments options = beforeEndOfOptions(arguments);
  const Arguments& positionals = parsed.positionals();

  // Everything after the first "--" is a positional, unchanged, at the end of the list.
  const Arguments tail(arguments.begin() + std::min(options.size() + 1, arguments.size()),
                       arguments.end());
  check(positionals.size() >= tail.size() &&
            std::equal(tail.begin(), tail.end(), positionals.end() - tail.size()),
        "the arguments after \"--\" are not the last positionals");
  const Arguments leading(positionals.begin(), positionals.end() - tail.size());
  check(isSubsequence(leading, options.begin(), options.end()),
        "positionals are not drawn from the arguments in order");
  for (const auto& positional : leading) {
    check(!mustBeOption(positional), "an option taken as a positional", positional);
  }

  const auto given = [&](std::string_view longName, std::optional<char> shortName) {
    return anyArgument(options, [&](std::string_view a) {
      return a == "--" + std::string(longName) || (shortName && groupHolds(a, *shortName));
    });
  };
  check(parsed.wasGiven("help") == given("help", 'h'), "help given or not");
  check(parsed.wasGiven("verbose") == given("verbose", 'v'), "verbose given or not");
  check(parsed.wasGiven("version") == given("version", std::nullopt), "version given or not");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Arguments arguments = splitOnNul({reinterpret_cast<const char*>(data), size});
  const dorvs::ArgumentParser parser = dorvs::buildParser();
  try {
    checkResult(parser.parseArguments(arguments), arguments);
  } catch (const dorvs::FormatError& error) {
    checkMessage(error.what(), beforeEndOfOptions(arguments));
  } catch (...) {
    fail("an exception of another kind");
  }
  return 0;
}
