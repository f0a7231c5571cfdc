#include "terminal/progress_display.hpp"

#include "terminal/progress_text.hpp"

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
  if (request_ && request_->path != progress.path) {
    end();
  }
  if (!request_) {
    request_ = Request{std::string(progress.path), now, std::nullopt};
    rate_.restart(now, progress.fileBytesSent);
    return;
  }
  if (dueForDrawing(now)) {
    draw(progress, now);
  }
}

void ProgressDisplay::end() noexcept {
  if (request_ && request_->lastDrawn) {
    screen_.erase();
  }
  request_.reset();
}

bool ProgressDisplay::dueForDrawing(Clock::time_point now) const {
  if (!request_->lastDrawn) {
    return now - request_->start >= firstDrawingAfter;
  }
  return now - *request_->lastDrawn >= redrawingEvery;
}

void ProgressDisplay::draw(const RequestProgress& progress, Clock::time_point now) {
  rate_.record(now, progress.fileBytesSent);
  const ProgressFigures figures{progress.fileBytesSent, progress.fileBytesTotal,
                                rate_.bytesPerSecond()};
  screen_.show(progressLine(progress.path, figures, usableColumns(screen_.columns())));
  request_->lastDrawn = now;
}

} // namespace dorvs
