#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace dorvs {

// Measures how fast a request's bytes go out, over its last few seconds. Fed with the time
// and the bytes sent so far whenever the line is drawn; a handful of samples at most.
class TransferRate {
public:
  using Clock = std::chrono::steady_clock;

  explicit TransferRate(Clock::duration window = std::chrono::seconds(3)) : window_(window) {}

  // Starts measuring afresh from a request that has sent the bytes by now.
  void restart(Clock::time_point now, std::uint64_t bytesSent);
  // Notes the bytes sent by now; fewer than before (a body sent again) starts afresh.
  void record(Clock::time_point now, std::uint64_t bytesSent);
  // Returns the bytes per second between the oldest sample of the window and the newest,
  // or 0 before two samples apart in time.
  double bytesPerSecond() const;

private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t bytesSent;
  };

  Clock::duration window_;
  std::deque<Sample> samples_;
};

} // namespace dorvs
