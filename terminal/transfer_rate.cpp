#include "terminal/transfer_rate.hpp"

namespace dorvs {

void TransferRate::restart(Clock::time_point now, std::uint64_t bytesSent) {
  samples_.clear();
  samples_.push_back({now, bytesSent});
}

void TransferRate::record(Clock::time_point now, std::uint64_t bytesSent) {
  if (samples_.empty() || bytesSent < samples_.back().bytesSent) {
    restart(now, bytesSent);
    return;
  }
  samples_.push_back({now, bytesSent});
  // Drop what lies before the window but the sample just before it, so the measure spans
  // the whole window.
  while (samples_.size() > 2 && samples_[1].time <= now - window_) {
    samples_.pop_front();
  }
}

double TransferRate::bytesPerSecond() const {
  if (samples_.size() < 2) {
    return 0;
  }
  const auto& oldest = samples_.front();
  const auto& newest = samples_.back();
  const std::chrono::duration<double> elapsed = newest.time - oldest.time;
  if (elapsed.count() <= 0) {
    return 0;
  }
  return static_cast<double>(newest.bytesSent - oldest.bytesSent) / elapsed.count();
}

} // namespace dorvs
