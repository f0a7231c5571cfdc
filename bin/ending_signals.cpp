#include "bin/ending_signals.hpp"

#include <array>
#include <pthread.h>

namespace dorvs {
namespace {

constexpr std::array<int, 2> takenSignals = {SIGINT, SIGTERM};
// Sent to the watching thread alone, to stop it.
constexpr int stopSignal = SIGUSR2;

bool hasDefaultAction(int signal) {
  struct sigaction found {};
  return ::sigaction(signal, nullptr, &found) == 0 && (found.sa_flags & SA_SIGINFO) == 0 &&
         found.sa_handler == SIG_DFL;
}

} // namespace

EndingSignals::EndingSignals(Ending ending) : ending_(std::move(ending)) {
  sigemptyset(&endingSignals_);
  for (const auto signal : takenSignals) {
    if (hasDefaultAction(signal)) {
      sigaddset(&endingSignals_, signal);
    }
  }
  watched_ = endingSignals_;
  sigaddset(&watched_, stopSignal);
  // The thread starts with the stop signal blocked, so that it can only wait for it.
  ::pthread_sigmask(SIG_BLOCK, &watched_, nullptr);
  thread_ = std::thread([this] { watch(); });
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, stopSignal);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

EndingSignals::~EndingSignals() {
  stopping_ = true;
  ::pthread_kill(thread_.native_handle(), stopSignal);
  thread_.join();
  ::pthread_sigmask(SIG_UNBLOCK, &endingSignals_, nullptr);
}

// Waits for a signal; every wait ends with one, and the stop signal ends the thread.
void EndingSignals::watch() {
  for (;;) {
    int signal = 0;
    if (::sigwait(&watched_, &signal) != 0) {
      return;
    }
    if (signal == stopSignal) {
      if (stopping_) {
        return;
      }
      continue;
    }
    ending_(signal);
    // The action is the one found (or the progress line's, which erases it and raises the
    // signal again): the process ends as the signal says.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    ::raise(signal);
    return;
  }
}

} // namespace dorvs
