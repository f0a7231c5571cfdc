// The tool's entry: runs the upload over the command line and turns what ends it into the
// exit status. The only place that catches every error.

#include "bin/run.hpp"
#include "storage/errors.hpp"
#include "upload/upload.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Publishes the paths with the settings from the environment.
dorvs::LoopResult publishFromEnvironment(const std::vector<std::string>& paths,
                                         dorvs::LineOutput& out) {
  return dorvs::publishWithEnvironmentSettings(paths, out) == dorvs::PublishOutcome::allStored
             ? dorvs::LoopResult::allStored
             : dorvs::LoopResult::someRefused;
}

int abortRun(std::string_view errorText, int exitStatus) {
  std::cerr << dorvs::diagnosticLine(errorText) << std::endl;
  return exitStatus;
}

} // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments =
      argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  dorvs::LineOutput out(std::cout);
  try {
    return dorvs::upload(arguments, publishFromEnvironment, out);
  } catch (const dorvs::SettingsError& error) {
    return abortRun(error.what(), dorvs::exitStatusMisuse);
  } catch (const std::exception& error) {
    return abortRun(error.what(), dorvs::exitStatusFailure);
  } catch (...) {
    return abortRun("unknown error", dorvs::exitStatusFailure);
  }
}
