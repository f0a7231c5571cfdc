#pragma once

// The run's report for a machine (DORVS_REPORT: one JSON object a line for each path read, and
// the run's summary last) and its summary line for a person (DORVS_SUMMARY).

#include "common/environment.hpp"
#include "common/progress.hpp"
#include "common/unique_fd.hpp"
#include "upload/path_record.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

// What the environment asks of the report: the file it goes to (absent when DORVS_REPORT is
// unset or empty), and whether the summary line is shown.
struct ReportSettings {
  std::optional<std::string> file;
  bool summaryLine = false;

  bool wanted() const { return file || summaryLine; }
};

// Reads DORVS_REPORT and DORVS_SUMMARY; throws SettingsError for a summary setting other than
// "1", "0" or empty, and for a report file that exists and is not a regular file.
ReportSettings readReportSettings(const Environment& environment);

// How the run ended, as the report's summary tells it.
enum class RunEnd { done, aborted, interrupted };

// The number of paths of each outcome.
using OutcomeCounts = std::array<std::uint64_t, 9>;

// Returns the outcome's name in the report: "uploaded", ..., "not started", "interrupted",
// "would upload", "would replace".
std::string_view outcomeName(PathOutcome outcome);

// Returns the summary line's text, which the run shows after "dorvs: ": "3 uploaded,
// 1 replaced, 296 unchanged, 0 refused, 0 failed, 0 not started; 1.2 MiB sent in 0.31 s",
// with ", {n} interrupted" before the semicolon when some were. A dry run's line begins
// "{n} would upload, {n} would replace, ".
std::string summaryLineText(const OutcomeCounts& counts, std::uint64_t bytes, double seconds,
                            PublicationMode mode = PublicationMode::publish);

// Returns the report's line of a path: a JSON object, every text masked of the secrets and
// each byte that is not UTF-8 written as U+FFFD.
std::string reportLineOf(const PathRecord& record, const std::vector<std::string>& secrets);

// Returns the report's last line, the summary object; its counts are keyed by the outcomes a
// run of the mode has.
std::string summaryObjectOf(RunEnd end, int exitStatus, double seconds, std::uint64_t bytes,
                            std::optional<std::uint64_t> requests, const OutcomeCounts& counts,
                            PublicationMode mode = PublicationMode::publish);

// The report of a run: takes its paths as they are read and their records as they end, writes
// each path's line as soon as every path before it has ended (so that it holds no more than
// the publication's window), counts each path's body bytes from the progress of its requests
// and passes that progress on. The file is written under a temporary name in its folder
// (mode 0600), made before anything is sent, and renamed over the report's name at the end.
// Safe to use from two threads: the run's, and the one that takes an ending signal.
class RunReport final : public PathRecords, public ProgressObserver {
public:
  // Makes the temporary file when a report file is asked for; throws SettingsError when it
  // cannot be made. Every text it writes is masked of secrets.
  RunReport(ReportSettings settings, std::vector<std::string> secrets);
  // Removes the temporary file of a report never finished.
  ~RunReport() override;
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Passes the progress of the requests on to next, when given; it must outlive the report.
  void passProgressTo(ProgressObserver* next);
  // The run begins to publish, in mode: from now on it has a report and a summary line.
  void publishing(PublicationMode mode = PublicationMode::publish);
  // The publication ended: with every path told, or aborted by a failure.
  void publicationEnded(RunEnd end);
  // Counts the requests sent to the service for one of the bucket's requests.
  void requestsSent(int count);

  // Ends the report: the paths read and not ended are "not started", the summary goes last
  // and the file takes its name. Returns the problems met writing the report and the summary
  // line, when it is asked for and the run published, as texts to show after "dorvs: ".
  std::vector<std::string> finish(int exitStatus);
  // As finish, from an ending signal: the paths not ended are "interrupted".
  std::vector<std::string> interrupt(int signal);

  void pathRead(std::size_t index, const std::string& path) override;
  void pathOpened(std::size_t index, const std::string& object, std::uint64_t size) override;
  void pathEnded(PathRecord record) override;

  void requestProgress(const RequestProgress& progress) override;
  void requestEnded() override;
  void runProgress(const RunProgress& progress) override;
  void runEnded() override;

private:
  struct Held {
    std::string path;
    std::optional<PathRecord> record;
    // Told once its file was opened.
    std::optional<std::string> object = std::nullopt;
    std::optional<std::uint64_t> size = std::nullopt;
  };
  // The body bytes of a path's requests: of the tries before, and of the one under way.
  struct Sent {
    std::uint64_t before = 0;
    std::uint64_t current = 0;
  };

  std::vector<std::string> end(RunEnd runEnd, int exitStatus, PathOutcome unended);
  void writeReady();
  void writeLine(const std::string& line);

  mutable std::mutex mutex_;
  ReportSettings settings_;
  std::vector<std::string> secrets_;
  std::string temporary_;
  UniqueFd fd_;
  std::optional<std::string> writeProblem_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  ProgressObserver* next_ = nullptr;
  bool publishing_ = false;
  PublicationMode mode_ = PublicationMode::publish;
  bool ended_ = false;
  RunEnd publicationEnd_ = RunEnd::aborted;
  std::deque<Held> held_;
  std::size_t firstHeld_ = 0;
  std::map<std::string, Sent, std::less<>> sent_;
  OutcomeCounts counts_{};
  std::uint64_t bytes_ = 0;
  std::uint64_t requests_ = 0;
};

} // namespace dorvs
