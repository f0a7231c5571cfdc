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
  // Line by line: a line written is one line, which a terminal's filter may escape whole.
  const auto text = parser.usageText();
  std::string_view rest = text;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    out.line(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  out.line(rest);
}

} // namespace dorvs
