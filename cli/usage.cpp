#include "cli/cli.hpp"
#include "cli/usage_layout.hpp"

#include <string_view>

namespace dorvs {
namespace {

// Fixed, whatever name the tool was started under.
constexpr std::string_view usageHeader = "Usage: dorvs <flags> [arguments]";

} // namespace

std::string ArgumentParser::usageText() const {
  return layOutOptions(options_);
}

void printUsage(const ArgumentParser& parser, LineOutput& out) {
  out.line(usageHeader);
  out.line(parser.usageText());
}

} // namespace dorvs
