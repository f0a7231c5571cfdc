#pragma once

#include "common/progress.hpp"
#include "terminal/progress_text.hpp"
#include "terminal/transfer_rate.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

// Where the progress line goes: one row, rewritten in place.
class ProgressScreen {
public:
  virtual ~ProgressScreen() = default;

  // Returns how many columns the row has now.
  virtual std::size_t columns() const = 0;
  // Writes the line in place of the one shown, if any.
  virtual void show(std::string_view line) = 0;
  // Clears the line shown, leaving the cursor at the start of the empty row.
  virtual void erase() noexcept = 0;
};

// Decides when the progress line appears, changes and goes, for a request or for a run with
// several requests in flight: it appears once the request or the run has gone on for a
// second, is redrawn at most four times a second, and is erased when it ends. While a run is
// shown, the reports of single requests are left aside. Cheap to call thousands of times a
// second; the time is handed in.
class ProgressDisplay {
public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressDisplay(ProgressScreen& screen) : screen_(screen) {}
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay() { erase(); }

  // Takes the progress of the running request; a new path starts a new request.
  void update(const RequestProgress& progress, Clock::time_point now);
  // Ends the running request, erasing its line if one is shown.
  void end() noexcept;
  // Takes how far the run has come over all its files; the first report starts the run.
  void updateRun(const RunProgress& progress, Clock::time_point now);
  // Ends the run, erasing its line if one is shown.
  void endRun() noexcept;
  // Erases the line shown, if any, so that another line can take its row; it is drawn
  // again at its next redrawing.
  void clear() noexcept;

private:
  // What the line is about: a file's request, or the whole run.
  enum class Subject { request, run };

  struct Line {
    Subject subject;
    std::string path; // of the request; empty for a run
    Clock::time_point start;
    std::optional<Clock::time_point> lastDrawn;
    bool shown = false;
  };

  void begin(Subject subject, std::string_view path, std::uint64_t bytesSent,
             Clock::time_point now);
  void erase() noexcept;
  bool dueForDrawing(Clock::time_point now) const;
  ProgressFigures measure(std::uint64_t sent, std::uint64_t total, Clock::time_point now);
  std::size_t columns() const;
  void show(const std::string& line, Clock::time_point now);

  ProgressScreen& screen_;
  std::optional<Line> line_;
  TransferRate rate_;
};

} // namespace dorvs
