#pragma once

#include "storage/progress.hpp"
#include "terminal/transfer_rate.hpp"

#include <chrono>
#include <cstddef>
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

// Decides when the progress line of a request appears, changes and goes: it appears once
// the request has run for a second, is redrawn at most four times a second, and is erased
// when the request ends. Cheap to call thousands of times a second; the time is handed in.
class ProgressDisplay {
public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressDisplay(ProgressScreen& screen) : screen_(screen) {}
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay() { end(); }

  // Takes the progress of the running request; a new path starts a new request.
  void update(const RequestProgress& progress, Clock::time_point now);
  // Ends the running request, erasing its line if one is shown.
  void end() noexcept;

private:
  struct Request {
    std::string path;
    Clock::time_point start;
    std::optional<Clock::time_point> lastDrawn;
  };

  bool dueForDrawing(Clock::time_point now) const;
  void draw(const RequestProgress& progress, Clock::time_point now);

  ProgressScreen& screen_;
  std::optional<Request> request_;
  TransferRate rate_;
};

} // namespace dorvs
