// The tool's entry: runs the upload over the command line and turns what ends it into the
// exit status. The only place that catches every error.

#include "bin/run.hpp"
#include "common/diagnostic.hpp"
#include "common/environment.hpp"
#include "common/secrets.hpp"
#include "common/settings_error.hpp"
#include "terminal/terminal.hpp"
#include "upload/upload.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

int abortRun(dorvs::LineOutput& errors, std::string_view errorText, int exitStatus) {
  try {
    errors.line(dorvs::diagnosticLine(errorText));
  } catch (const dorvs::OutputError&) {
    // Nowhere is left to say it; the exit status still does.
  }
  return exitStatus;
}

} // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments =
      argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  // On a terminal, what came from outside the tool (paths, the service's messages) is shown
  // escaped; a pipe or a file gets the bytes as they are.
  // Every line is masked before it leaves: a service or a gateway may quote the request.
  const auto secrets = dorvs::secretsOf(dorvs::processEnvironment());
  const auto masked = [&secrets](dorvs::LineFilter next) {
    return dorvs::redactingFilter(secrets, std::move(next));
  };
  dorvs::LineOutput errors(std::cerr, masked(dorvs::lineFilterFor(STDERR_FILENO)),
                           "the error stream");
  try {
    // Inside the try, so that it goes (erasing a line it still shows) before a catch prints.
    const auto progress = dorvs::terminalProgress(dorvs::processEnvironment());
    // The run's lines first erase the progress line from the terminal they share with it.
    dorvs::LineOutput out(std::cout, masked(dorvs::lineFilterFor(STDOUT_FILENO, progress.get())));
    dorvs::LineOutput runErrors(
        std::cerr, masked(dorvs::lineFilterFor(STDERR_FILENO, progress.get())), "the error stream");
    const auto notice = [&runErrors](const std::string& line) {
      try {
        runErrors.line(dorvs::diagnosticLine(line));
      } catch (const dorvs::OutputError&) {
        // A notice that cannot be shown does not stop the run.
      }
    };
    const auto publish = [&progress, &notice](const std::vector<std::string>& paths,
                                              dorvs::LineOutput& lines) {
      dorvs::checkProgressSetting(dorvs::processEnvironment());
      return dorvs::publishWithEnvironmentSettings(paths, lines, progress.get(), notice);
    };
    return dorvs::upload(arguments, publish, out);
  } catch (const dorvs::SettingsError& error) {
    return abortRun(errors, error.what(), dorvs::exitStatusMisuse);
  } catch (const std::exception& error) {
    return abortRun(errors, dorvs::diagnosticText(error), dorvs::exitStatusFailure);
  } catch (...) {
    return abortRun(errors, "unknown error", dorvs::exitStatusFailure);
  }
}
