/*
 * Fills the option table in the order the usage text prints it; "-v" means verbose, so "version"
 * has no short form.
 */
#include "cli/cli.hpp"

namespace dorvs {

ArgumentParser buildParser() {
  ArgumentParser parser;
  parser.defineFlag("help", 'h', "Print this usage information.");
  parser.defineFlag("verbose", 'v', "Show additional command output.");
  parser.defineFlag("version", std::nullopt, "Print the tool version.");
  return parser;
}

} // namespace dorvs
