#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace dorvs {

// Where an exchange stood when it stalled.
enum class ExchangePhase { connecting, sending, waitingForAnswer, readingAnswer };

// Keeps the deadlines of one exchange, all of the same limit N: while the request is sent,
// at least N bytes must move (either way) over any N seconds; once its last byte is out,
// the whole answer must arrive within N seconds. Connecting is left to the HTTP library's
// own connect timeout. Fed with the time and the bytes moved so far, about once a second.
class StallWatch {
public:
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(std::chrono::seconds limit) : limit_(limit) {}

  // Marks the connection as ready and the request as starting to go out.
  void startSending(Clock::time_point now);
  // Marks the request's last byte as sent.
  void finishSending(Clock::time_point now);
  // Notes that the answer's head has arrived whole; its body follows.
  void headArrived() { headArrived_ = true; }
  // Returns whether the answer's head has arrived whole.
  bool hasHead() const { return headArrived_; }

  // Returns the phase that stalled, if any, given every byte moved so far.
  std::optional<ExchangePhase> check(Clock::time_point now, std::uint64_t bytesMoved);
  // Returns where the exchange stands now.
  ExchangePhase phase() const;
  std::chrono::seconds limit() const { return limit_; }

private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t bytesMoved;
  };

  bool sendingStalled(Clock::time_point now, std::uint64_t bytesMoved);

  std::chrono::seconds limit_;
  std::optional<Clock::time_point> sendingSince_;
  std::optional<Clock::time_point> answerDeadline_;
  bool headArrived_ = false;
  // One sample a second over the last N seconds, and the one just before them.
  std::deque<Sample> samples_;
};

// Returns the message of a stall: the phase, the origin and the limit it passed.
std::string stallMessage(ExchangePhase phase, const std::string& origin,
                         std::chrono::seconds limit);

} // namespace dorvs
