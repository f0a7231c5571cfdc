/*
 * Times the drawing of one progress line that belongs either to a request or to a run. line_ holds
 * the current subject and is empty when nothing is followed; the first report only opens it and
 * restarts rate_, and later reports draw when enough time has passed. A run takes the line over
 * from a request, and request reports are dropped until endRun.
 */
#include "terminal/progress_display.hpp"

namespace dorvs {
namespace {

constexpr auto firstDrawingAfter = std::chrono::seconds(1);
constexpr auto redrawingEvery = std::chrono::milliseconds(250);

// The last column stays empty: a terminal that wraps on reaching it would move the line down.
std::size_t usableColumns(std::size_t columns) {
  return columns > 1 ? columns - 1 : 1;
}

} // namespace

void ProgressDisplay::update(const RequestProgress& progress, Clock::time_point now) {
  if (line_ && line_->subject == Subject::run) {
    return;
  }
  // A new path drops the old line, so the block below starts the new request with its own
  // one-second wait.
  if (line_ && line_->path != progress.path) {
    end();
  }
  if (!line_) {
    begin(Subject::request, progress.path, progress.fileBytesSent, now);
    return;
  }
  if (dueForDrawing(now)) {
    const auto figures = measure(progress.fileBytesSent, progress.fileBytesTotal, now);
    show(progressLine(progress.path, figures, columns()), now);
  }
}

void ProgressDisplay::end() noexcept {
  // Leaves a run's line alone, since single requests end while the run goes on.
  if (line_ && line_->subject == Subject::request) {
    erase();
  }
}

void ProgressDisplay::updateRun(const RunProgress& progress, Clock::time_point now) {
  if (line_ && line_->subject == Subject::request) {
    end();
  }
  if (!line_) {
    begin(Subject::run, {}, progress.bytesSent, now);
    return;
  }
  if (dueForDrawing(now)) {
    const RunFigures figures{progress.filesDone, progress.filesTotal,
                             measure(progress.bytesSent, progress.bytesTotal, now),
                             progress.totalsKnown};
    show(runProgressLine(figures, columns()), now);
  }
}

void ProgressDisplay::endRun() noexcept {
  if (line_ && line_->subject == Subject::run) {
    erase();
  }
}

void ProgressDisplay::clear() noexcept {
  if (line_ && line_->shown) {
    screen_.erase();
    // line_ itself stays, with its start and lastDrawn, so the next due report draws the line
    // again without another one-second wait.
    line_->shown = false;
  }
}

void ProgressDisplay::begin(Subject subject, std::string_view path, std::uint64_t bytesSent,
                            Clock::time_point now) {
  line_ = Line{subject, std::string(path), now, std::nullopt};
  rate_.restart(now, bytesSent);
}

void ProgressDisplay::erase() noexcept {
  clear();
  line_.reset();
}

bool ProgressDisplay::dueForDrawing(Clock::time_point now) const {
  // Needs line_ to be set. A line begun at 0 s is first drawn by a report at 1 s or later, and one
  // drawn at 1.00 s again from 1.25 s.
  if (!line_->lastDrawn) {
    return now - line_->start >= firstDrawingAfter;
  }
  return now - *line_->lastDrawn >= redrawingEvery;
}

ProgressFigures ProgressDisplay::measure(std::uint64_t sent, std::uint64_t total,
                                         Clock::time_point now) {
  // Called only when a drawing is due, so the rate is fed at drawings and not at each report.
  rate_.record(now, sent);
  return {sent, total, rate_.bytesPerSecond()};
}

std::size_t ProgressDisplay::columns() const {
  return usableColumns(screen_.columns());
}

void ProgressDisplay::show(const std::string& line, Clock::time_point now) {
  screen_.show(line);
  line_->lastDrawn = now;
  line_->shown = true;
}

} // namespace dorvs
