/*
 * Turns a publication's events into a report of JSON lines and a closing summary line. pathRead
 * queues a path, pathOpened adds its object and size, pathEnded completes it, and completed paths
 * leave the front of the queue as written lines, so the lines keep the reading order however the
 * paths finish. Meanwhile requestProgress gathers the body bytes that pathEnded charges to the
 * path. finish or interrupt settles what is still queued, adds the summary and renames the
 * temporary file; without an earlier call of publishing they do nothing. One mutex guards this
 * state, and end, writeReady and writeLine expect it held.
 */
#include "upload/run_report.hpp"

#include "common/byte_size.hpp"
#include "common/hex.hpp"
#include "common/secrets.hpp"
#include "common/settings_error.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvs {
namespace {

constexpr std::string_view reportName = "DORVS_REPORT";
constexpr std::string_view summaryName = "DORVS_SUMMARY";
// U+FFFD, in place of each byte that is not part of a well-formed UTF-8 sequence.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The outcomes a run tells, in the order its summary gives them.
constexpr std::array<PathOutcome, 7> publishedOutcomes = {
    PathOutcome::uploaded, PathOutcome::replaced,   PathOutcome::unchanged,  PathOutcome::refused,
    PathOutcome::failed,   PathOutcome::notStarted, PathOutcome::interrupted};
// The outcomes a dry run tells: it would upload or replace what a run uploads or replaces.
constexpr std::array<PathOutcome, 7> dryRunOutcomes = {
    PathOutcome::wouldUpload, PathOutcome::wouldReplace, PathOutcome::unchanged,
    PathOutcome::refused,     PathOutcome::failed,       PathOutcome::notStarted,
    PathOutcome::interrupted};

// Both lists have seven entries, so one array type serves either mode; the reference stays valid
// because the lists live as long as the program.
const std::array<PathOutcome, 7>& outcomesOf(PublicationMode mode) {
  return mode == PublicationMode::dryRun ? dryRunOutcomes : publishedOutcomes;
}

// The enumerator's value is the index into OutcomeCounts, which has nine slots: a tenth outcome
// needs a larger array.
std::size_t slotOf(PathOutcome outcome) {
  return static_cast<std::size_t>(outcome);
}

// Returns the folder a file's temporary twin is made in: the file's own.
std::string folderOf(const std::string& file) {
  // The twin must share the file's folder because rename cannot cross file systems. "out/run.json"
  // gives "out", "/run.json" gives "/", and "run.json" gives ".".
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string baseNameOf(const std::string& file) {
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Appends text as a JSON string: quoted, escaped, each broken UTF-8 byte as U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Goes character by character, not byte by byte, so a well-formed sequence is copied whole; a
  // broken byte moves the offset by one only, and reading resumes at the very next byte.
  for (std::size_t offset = 0; offset < text.size();) {
    const auto character = utf8CharacterAt(text, offset);
    if (!character) {
      out += replacementCharacter;
      ++offset;
      continue;
    }
    const auto c = text[offset];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (character->codePoint < 0x20 || character->codePoint == 0x7F) {
      out += "\\u00";
      appendHexByte(out, static_cast<unsigned char>(character->codePoint), HexLetters::lower);
    } else {
      out.append(text.substr(offset, character->length));
    }
    offset += character->length;
  }
  out += '"';
}

// Gives a JSON number with three decimals, 0.31 as 0.310; a negative time is written as zero.
std::string secondsText(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3f", std::max(seconds, 0.0));
  return text.data();
}

// Builds one JSON object of named members, in the order added.
class JsonObject {
public:
  // Masks before escaping: a secret that holds a quote or a backslash would no longer match its
  // escaped form. An absent value becomes null, which a reader can tell from an empty string.
  JsonObject& text(std::string_view name, const std::optional<std::string>& value,
                   const std::vector<std::string>& secrets) {
    key(name);
    if (value) {
      appendJsonString(out_, redacted(*value, secrets));
    } else {
      out_ += "null";
    }
    return *this;
  }
  template <class Number> JsonObject& number(std::string_view name, std::optional<Number> value) {
    key(name);
    out_ += value ? std::to_string(*value) : "null";
    return *this;
  }
  // Takes json as it is, so the caller must pass a complete JSON value, with a string already
  // quoted and escaped.
  JsonObject& raw(std::string_view name, std::string_view json) {
    key(name);
    out_ += json;
    return *this;
  }
  std::string done() { return out_ + "}"; }

private:
  void key(std::string_view name) {
    // The text starts as a lone brace, so a size above 1 means that a member is already there and
    // a comma is due.
    out_ += out_.size() > 1 ? "," : "";
    appendJsonString(out_, name);
    out_ += ':';
  }

  std::string out_ = "{";
};

// Makes the report's temporary file beside it, readable and writable by its owner alone.
UniqueFd makeTemporaryBeside(const std::string& file, std::string& made) {
  // For "out/run.json" the pattern is "out/.run.json.XXXXXX". mkostemp writes the chosen name over
  // the X's, which is why it gets a writable copy ending in a null byte.
  auto pattern = folderOf(file) + "/." + baseNameOf(file) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    throw SettingsError(std::string(reportName) + " names a file that cannot be made: " +
                        std::strerror(errno) + " (in " + folderOf(file) + ")");
  }
  made.assign(name.data());
  return fd;
}

} // namespace

ReportSettings readReportSettings(const Environment& environment) {
  ReportSettings settings;
  const auto summary = environment(std::string(summaryName));
  if (summary && *summary == "1") {
    settings.summaryLine = true;
  } else if (summary && !summary->empty() && *summary != "0") {
    throw SettingsError(std::string(summaryName) +
                        " must be 1 (show the run's summary line), or 0 or empty (show none)");
  }
  auto file = environment(std::string(reportName));
  if (!file || file->empty()) {
    return settings;
  }
  struct stat status {};
  // A path that stat cannot find passes, since the report may be new. A folder or a device is
  // refused here, before the run starts, because the finished report is renamed over this name.
  if (::stat(file->c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    throw SettingsError(std::string(reportName) +
                        " must name a regular file or one that does not exist yet");
  }
  settings.file = std::move(file);
  return settings;
}

// These names are also the keys of the summary's counts and the words of the summary line, so
// changing one changes what readers of the report must look for.
std::string_view outcomeName(PathOutcome outcome) {
  switch (outcome) {
  case PathOutcome::uploaded:
    return "uploaded";
  case PathOutcome::replaced:
    return "replaced";
  case PathOutcome::unchanged:
    return "unchanged";
  case PathOutcome::refused:
    return "refused";
  case PathOutcome::failed:
    return "failed";
  case PathOutcome::notStarted:
    return "not started";
  case PathOutcome::interrupted:
    return "interrupted";
  case PathOutcome::wouldUpload:
    return "would upload";
  case PathOutcome::wouldReplace:
    return "would replace";
  }
  // Reached only by a value that is none of the cases above; the switch has no default, so a
  // compiler can warn when a new outcome lacks its name.
  return "failed";
}

std::string summaryLineText(const OutcomeCounts& counts, std::uint64_t bytes, double seconds,
                            PublicationMode mode) {
  std::string line;
  for (const auto outcome : outcomesOf(mode)) {
    const auto count = counts[slotOf(outcome)];
    // Zero counts are shown for the other outcomes, so the line keeps its shape; interrupted
    // appears only when it has something to tell.
    if (outcome == PathOutcome::interrupted && count == 0) {
      continue;
    }
    line += (line.empty() ? "" : ", ") + std::to_string(count) + " ";
    line += outcomeName(outcome);
  }
  std::array<char, 32> time{};
  std::snprintf(time.data(), time.size(), "%.2f", std::max(seconds, 0.0));
  return line + "; " + byteSizeText(bytes) + " sent in " + time.data() + " s";
}

std::string reportLineOf(const PathRecord& record, const std::vector<std::string>& secrets) {
  std::string outcome;
  appendJsonString(outcome, outcomeName(record.outcome));
  // Keeps three answers apart: true, false, and null when the record does not say.
  std::optional<std::string> resumed;
  if (record.resumed) {
    resumed = *record.resumed ? "true" : "false";
  }
  return JsonObject()
      .text("path", record.path, secrets)
      .text("object", record.object, secrets)
      .raw("outcome", outcome)
      .number("status", record.status)
      .text("message", record.message, secrets)
      .number("bytes", record.bytes)
      .number("size", record.size)
      .number("tries", record.tries)
      .raw("resumed", resumed.value_or("null"))
      .raw("seconds", record.seconds ? secondsText(*record.seconds) : "null")
      .done();
}

std::string summaryObjectOf(RunEnd end, int exitStatus, double seconds, std::uint64_t bytes,
                            std::optional<std::uint64_t> requests, const OutcomeCounts& counts,
                            PublicationMode mode) {
  // Indexed by the value of RunEnd, so the order here must stay that of the enumeration.
  constexpr std::array<std::string_view, 3> endNames = {"done", "aborted", "interrupted"};
  JsonObject countsObject;
  for (const auto outcome : outcomesOf(mode)) {
    countsObject.number(outcomeName(outcome),
                        std::optional<std::uint64_t>(counts[slotOf(outcome)]));
  }
  std::string endName;
  appendJsonString(endName, endNames[static_cast<std::size_t>(end)]);
  const auto summary = JsonObject()
                           .raw("outcome", endName)
                           .number("exit", std::optional<int>(exitStatus))
                           .raw("seconds", secondsText(seconds))
                           .number("bytes", std::optional<std::uint64_t>(bytes))
                           .number("requests", requests)
                           .raw("counts", countsObject.done())
                           .done();
  // The single "summary" member tells this line from the path lines, which have "path" at their
  // top level.
  return JsonObject().raw("summary", summary).done();
}

// A folder that takes no new file fails the run here, before a request is sent. From then on a
// non-empty temporary_ means that a file is there for the destructor to remove.
RunReport::RunReport(ReportSettings settings, std::vector<std::string> secrets)
    : settings_(std::move(settings)), secrets_(std::move(secrets)) {
  if (settings_.file) {
    fd_ = makeTemporaryBeside(*settings_.file, temporary_);
  }
}

RunReport::~RunReport() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

void RunReport::passProgressTo(ProgressObserver* next) {
  const std::lock_guard lock(mutex_);
  next_ = next;
}

// Until this is called, end returns at once, so a run that fails over its settings leaves the
// earlier report as it was and shows no summary line.
void RunReport::publishing(PublicationMode mode) {
  const std::lock_guard lock(mutex_);
  publishing_ = true;
  mode_ = mode;
}

// Only remembered until finish uses it. The value starts as aborted, so a publication that never
// gets here is not reported as done.
void RunReport::publicationEnded(RunEnd end) {
  const std::lock_guard lock(mutex_);
  publicationEnd_ = end;
}

// A negative count is taken as zero: converted to unsigned, -1 would add almost 2^64.
void RunReport::requestsSent(int count) {
  const std::lock_guard lock(mutex_);
  requests_ += static_cast<std::uint64_t>(std::max(count, 0));
}

std::vector<std::string> RunReport::finish(int exitStatus) {
  const std::lock_guard lock(mutex_);
  return end(publicationEnd_, exitStatus, PathOutcome::notStarted);
}

// The exit status follows the shell's custom for signals: SIGINT, which is 2, gives 130.
std::vector<std::string> RunReport::interrupt(int signal) {
  const std::lock_guard lock(mutex_);
  return end(RunEnd::interrupted, 128 + signal, PathOutcome::interrupted);
}

// Writes the lines still held, each path not ended as unended, and the summary; renames the
// file into place. Once only: a second end finds nothing to do.
std::vector<std::string> RunReport::end(RunEnd runEnd, int exitStatus, PathOutcome unended) {
  std::vector<std::string> lines;
  if (ended_ || !publishing_) {
    return lines;
  }
  // Set before the rest, so that path events arriving after the end are ignored and a second end
  // adds no second summary.
  ended_ = true;
  for (auto& held : held_) {
    // A path that was read but never ended gets a record made from what pathRead and pathOpened
    // left. Its bytes are filled in only for an interruption, as the earlier tries plus the one
    // under way.
    if (!held.record) {
      PathRecord record;
      record.path = held.path;
      record.object = held.object;
      record.size = held.size;
      record.outcome = unended;
      const auto found = sent_.find(held.path);
      if (unended == PathOutcome::interrupted && found != sent_.end()) {
        record.bytes = found->second.before + found->second.current;
      }
      ++counts_[slotOf(unended)];
      held.record = std::move(record);
    }
  }
  // Each held path has a record by now, so this empties the queue, and the summary that follows is
  // the last line.
  writeReady();
  // Measured from the making of the report, on a clock that changes of the system time do not
  // move.
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (fd_) {
    writeLine(summaryObjectOf(runEnd, exitStatus, seconds, bytes_, requests_, counts_, mode_));
    // Closing can bring up a write error that write itself did not return, so its result counts
    // too. The first problem met is the one told.
    if (fd_.reset() != 0 && !writeProblem_) {
      writeProblem_ = std::strerror(errno);
    }
    if (::rename(temporary_.c_str(), settings_.file->c_str()) == 0) {
      // The temporary name is gone after the rename; cleared, it leaves the destructor nothing to
      // remove. After a failed rename it stays set, and the destructor deletes the file.
      temporary_.clear();
    } else if (!writeProblem_) {
      writeProblem_ = std::strerror(errno);
    }
    if (writeProblem_) {
      lines.push_back("cannot write the report " + *settings_.file + ": " + *writeProblem_);
    }
  }
  if (settings_.summaryLine) {
    lines.push_back(summaryLineText(counts_, bytes_, seconds, mode_));
  }
  return lines;
}

void RunReport::pathRead(std::size_t index, const std::string& path) {
  const std::lock_guard lock(mutex_);
  // Indexes must arrive without gaps or repeats: with firstHeld_ 4 and three paths held, only 7 is
  // accepted. That keeps index minus firstHeld_ equal to the place in the queue.
  if (ended_ || index != firstHeld_ + held_.size()) {
    return;
  }
  held_.push_back({path, std::nullopt});
}

// The object and size kept here are used only if the path never ends by itself; pathEnded brings a
// full record of its own.
void RunReport::pathOpened(std::size_t index, const std::string& object, std::uint64_t size) {
  const std::lock_guard lock(mutex_);
  if (ended_ || index < firstHeld_ || index >= firstHeld_ + held_.size()) {
    return;
  }
  auto& held = held_[index - firstHeld_];
  held.object = object;
  held.size = size;
}

void RunReport::pathEnded(PathRecord record) {
  const std::lock_guard lock(mutex_);
  if (ended_ || record.index < firstHeld_ || record.index >= firstHeld_ + held_.size()) {
    return;
  }
  std::uint64_t bytes = 0;
  // The entry is taken out of the map, so the map does not grow with the paths already ended.
  if (const auto found = sent_.find(record.path); found != sent_.end()) {
    bytes = found->second.before + found->second.current;
    sent_.erase(found);
  }
  // A file stored or refused went out whole on each request that carried it (a POST that met
  // "Duplicate" and its PUT: twice), whatever the last samples of its progress said. A dry
  // run sends no file; a resumable upload, one chunk on each try: its file once at least.
  const bool sentWhole =
      mode_ == PublicationMode::publish &&
      (record.outcome == PathOutcome::uploaded || record.outcome == PathOutcome::replaced ||
       record.outcome == PathOutcome::refused);
  if (sentWhole && record.size) {
    // With a size of 1000, two tries and samples adding up to 1400, the path is charged 2000. Sent
    // by chunks, it would count its size once, and the sampled 1400 would stand.
    const auto carried = record.byChunks ? 1 : record.tries.value_or(1);
    bytes = std::max(bytes, *record.size * static_cast<std::uint64_t>(carried));
  }
  record.bytes = bytes;
  bytes_ += bytes;
  ++counts_[slotOf(record.outcome)];
  auto& held = held_[record.index - firstHeld_];
  held.record = std::move(record);
  writeReady();
}

// Writes the lines of the paths at the front that have ended, and lets them go.
void RunReport::writeReady() {
  // If path 1 ends before path 0, nothing is written yet; when path 0 ends, both lines go out and
  // firstHeld_ rises by two. Without a report file the paths still leave the queue, only
  // unwritten.
  while (!held_.empty() && held_.front().record) {
    if (fd_) {
      writeLine(reportLineOf(*held_.front().record, secrets_));
    }
    held_.pop_front();
    ++firstHeld_;
  }
}

void RunReport::writeLine(const std::string& line) {
  // After the first problem nothing more is written, and the run itself goes on; end tells the
  // problem.
  if (writeProblem_) {
    return;
  }
  const std::string whole = line + "\n";
  std::string_view rest = whole;
  while (!rest.empty()) {
    // write may take only part of the line, so the loop goes on with the rest, and a call broken
    // off by a signal is repeated. A result of zero sets no errno, so it is told as a full disk.
    const auto written = ::write(fd_.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      writeProblem_ = std::strerror(written < 0 ? errno : ENOSPC);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void RunReport::requestProgress(const RequestProgress& progress) {
  {
    const std::lock_guard lock(mutex_);
    auto found = sent_.find(progress.path);
    if (found == sent_.end() && progress.fileBytesSent > 0) {
      // Only a request that carries a file's bytes is counted: a question or a listing
      // never leaves an entry behind.
      found = sent_.emplace(std::string(progress.path), Sent{}).first;
    }
    // A count that falls back is a new try of the path's body: the last one's bytes stay.
    if (found != sent_.end()) {
      // Samples of 400, 900 and 300 leave 900 in before and 300 in current: 1200 bytes in all.
      if (progress.fileBytesSent < found->second.current) {
        found->second.before += found->second.current;
      }
      found->second.current = progress.fileBytesSent;
    }
  }
  // Passed on after the lock is released, so a slow observer does not hold up the thread that
  // handles a signal.
  if (next_ != nullptr) {
    next_->requestProgress(progress);
  }
}

// Leaves the report's state alone: a path may take several requests, so the end of one does not
// end the path.
void RunReport::requestEnded() {
  if (next_ != nullptr) {
    next_->requestEnded();
  }
}

void RunReport::runProgress(const RunProgress& progress) {
  if (next_ != nullptr) {
    next_->runProgress(progress);
  }
}

void RunReport::runEnded() {
  if (next_ != nullptr) {
    next_->runEnded();
  }
}

} // namespace dorvs
