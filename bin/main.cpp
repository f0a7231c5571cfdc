// The tool's entry: runs the upload over the command line and turns what ends it into the
// exit status. The only place that catches every error.

#include "bin/run.hpp"
#include "storage/errors.hpp"
#include "terminal/terminal.hpp"
#include "upload/upload.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
    // Inside the try, so that it goes (erasing a line it still shows) before a catch prints.
    const auto progress = dorvs::terminalProgress(dorvs::processEnvironment());
    const auto notice = [](const std::string& line) {
      std::cerr << dorvs::diagnosticLine(line) << std::endl;
    };
    const auto publish = [&progress, &notice](const std::vector<std::string>& paths,
                                              dorvs::LineOutput& lines) {
      return dorvs::publishWithEnvironmentSettings(paths, lines, progress.get(), notice);
    };
    return dorvs::upload(arguments, publish, out);
  } catch (const dorvs::SettingsError& error) {
    return abortRun(error.what(), dorvs::exitStatusMisuse);
  } catch (const std::exception& error) {
    return abortRun(dorvs::diagnosticText(error), dorvs::exitStatusFailure);
  } catch (...) {
    return abortRun("unknown error", dorvs::exitStatusFailure);
  }
}
