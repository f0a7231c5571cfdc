#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace dorvs {

// While alive, SIGINT and SIGTERM (those the process does not ignore or handle otherwise) are
// taken by a thread of their own, which hands the signal to ending and then lets it end the
// process as it would have. Made before any other thread, so that every thread the run starts
// leaves the signals to it.
class EndingSignals {
public:
  using Ending = std::function<void(int signal)>;

  explicit EndingSignals(Ending ending);
  // Stops the thread and lets the signals through again.
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

private:
  void watch();

  Ending ending_;
  sigset_t endingSignals_{};
  sigset_t watched_{};
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

} // namespace dorvs
