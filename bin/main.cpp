// The tool's entry: runs the upload over the command line and turns what ends it into the
// exit status. The only place that catches every error.

#include "bin/ending_signals.hpp"
#include "bin/run.hpp"
#include "common/diagnostic.hpp"
#include "common/environment.hpp"
#include "common/secrets.hpp"
#include "common/settings_error.hpp"
#include "terminal/terminal.hpp"
#include "upload/upload.hpp"

#include <exception>
#include <iostream>
#include <memory>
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

// Writes the lines straight to the error stream, from the thread that took an ending signal:
// first erasing the progress line when one may be shown.
void writeFromSignal(const std::vector<std::string>& texts, bool progressShown) {
  std::string bytes = progressShown ? "\r\x1b[K" : "";
  for (const auto& text : texts) {
    bytes += dorvs::diagnosticLine(text) + "\n";
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      return; // nowhere is left to say it
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The run's report and summary line, when asked for, and the thread that finishes them when
// a signal ends the run.
struct Report {
  std::unique_ptr<dorvs::RunReport> report;
  std::unique_ptr<dorvs::EndingSignals> signals;

  // Ends the report with the run's exit status, showing its lines; returns the status.
  int finish(dorvs::LineOutput& errors, int exitStatus) {
    if (!report) {
      return exitStatus;
    }
    signals.reset();
    for (const auto& text : report->finish(exitStatus)) {
      try {
        errors.line(dorvs::diagnosticLine(text));
      } catch (const dorvs::OutputError&) {
        break; // nowhere is left to say it
      }
    }
    report.reset();
    return exitStatus;
  }
};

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
  Report report;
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
    const auto publish = [&progress, &notice, &report, &secrets](
                             const std::vector<std::string>& paths, dorvs::LineOutput& lines) {
      const auto environment = dorvs::processEnvironment();
      dorvs::checkProgressSetting(environment);
      const auto reportSettings = dorvs::readReportSettings(environment);
      if (reportSettings.wanted()) {
        report.report = std::make_unique<dorvs::RunReport>(reportSettings, secrets);
        auto* runReport = report.report.get();
        const bool progressShown = progress != nullptr;
        report.signals =
            std::make_unique<dorvs::EndingSignals>([runReport, progressShown](int signal) {
              writeFromSignal(runReport->interrupt(signal), progressShown);
            });
      }
      return dorvs::publishWithEnvironmentSettings(paths, lines, progress.get(), notice,
                                                   report.report.get());
    };
    return report.finish(runErrors, dorvs::upload(arguments, publish, out));
  } catch (const dorvs::SettingsError& error) {
    return report.finish(errors, abortRun(errors, error.what(), dorvs::exitStatusMisuse));
  } catch (const std::exception& error) {
    return report.finish(errors,
                         abortRun(errors, dorvs::diagnosticText(error), dorvs::exitStatusFailure));
  } catch (...) {
    return report.finish(errors, abortRun(errors, "unknown error", dorvs::exitStatusFailure));
  }
}
