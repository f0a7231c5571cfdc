#include "bin/run.hpp"

#include "cli/cli.hpp"
#include "common/format_error.hpp"
#include "common/version.hpp"

#include <algorithm>
#include <optional>

namespace dorvs {
namespace {

constexpr std::string_view closingLine = "Done";

// Returns "[", the items unchanged and separated by ", ", then "]".
std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0) {
      text += ", ";
    }
    text += items[index];
  }
  return text + "]";
}

// Reports malformed text: its message alone, an empty line, the usage text and "Done".
void reportFormatError(const FormatError& error, const ArgumentParser& parser, LineOutput& out) {
  out.line(error.what());
  out.line("");
  printUsage(parser, out);
  out.line(closingLine);
}

void printSummary(const ParsedArguments& parsed, bool verbose, LineOutput& out) {
  out.line("Positional arguments: " + listText(parsed.positionals()));
  if (verbose) {
    out.line("[VERBOSE] All arguments: " + listText(parsed.arguments()));
  }
}

// Runs the loop over the paths and prints the summary; the command line is well-formed and
// asks for neither help nor version.
int publish(const ParsedArguments& parsed, const ArgumentParser& parser, const UploadLoop& loop,
            LineOutput& out) {
  const bool verbose = parsed.wasGiven("verbose");
  PublishOutcome result{};
  try {
    result = loop(parsed.positionals(), out);
  } catch (const FormatError& error) {
    reportFormatError(error, parser, out);
    return exitStatusFailure;
  }
  printSummary(parsed, verbose, out);
  out.line(closingLine);
  return result == PublishOutcome::allStored ? exitStatusSuccess : exitStatusFailure;
}

} // namespace

int upload(const std::vector<std::string>& arguments, const UploadLoop& loop, LineOutput& out) {
  const ArgumentParser parser = buildParser();
  std::optional<ParsedArguments> parsed;
  try {
    parsed.emplace(parser.parseArguments(arguments));
  } catch (const FormatError& error) {
    reportFormatError(error, parser, out);
    return exitStatusMisuse;
  }
  if (parsed->wasGiven("help")) {
    printUsage(parser, out);
    return exitStatusSuccess;
  }
  if (parsed->wasGiven("version")) {
    out.line("dorvs version: " + std::string(programVersion));
    return exitStatusSuccess;
  }
  return publish(*parsed, parser, loop, out);
}

std::string diagnosticLine(std::string_view errorText) {
  std::string line = "dorvs: " + std::string(errorText);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

} // namespace dorvs
