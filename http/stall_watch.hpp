#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace dorvs {

// Where an exchange stood when it stalled.
enum class ExchangePhase { connecting, sending, waitingForResponse, readingResponse };

// What started the response's deadline.
enum class ResponseClock { requestEnd, responseStart };

// Keeps the deadlines of one exchange, all of the same limit N: while the request is sent,
// the peer must acknowledge at least N of its bytes over any N seconds; once its last byte
// is acknowledged, or the first byte of a final response arrives, whichever is first, the
// whole response must arrive within N seconds. Connecting is left to the HTTP library's own
// connect timeout. Fed with the time and the bytes acknowledged so far, about once a second.
class StallWatch {
public:
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(std::chrono::seconds limit) : limit_(limit) {}

  // Marks the connection as ready and the request as starting to go out, from the start:
  // a request sent again on a new connection starts every deadline again.
  void startSending(Clock::time_point now);
  // Marks the request's last byte as acknowledged by the peer.
  void finishSending(Clock::time_point now);
  // Marks the first byte of the final response (not of an interim 1xx head) as arrived.
  void responseStarted(Clock::time_point now);
  // Notes that the response's head has arrived whole; its body follows.
  void headArrived() { headArrived_ = true; }
  // Returns whether the response's head has arrived whole.
  bool hasHead() const { return headArrived_; }

  // Returns the phase that stalled, if any, given every byte moved so far.
  std::optional<ExchangePhase> check(Clock::time_point now, std::uint64_t bytesMoved);
  // Returns where the exchange stands now.
  ExchangePhase phase() const;
  std::chrono::seconds limit() const { return limit_; }
  // Returns what started the response's deadline; the request's end until one started.
  ResponseClock responseClock() const { return responseClock_; }

private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t bytesMoved;
  };

  bool sendingStalled(Clock::time_point now, std::uint64_t bytesMoved);

  std::chrono::seconds limit_;
  std::optional<Clock::time_point> sendingSince_;
  std::optional<Clock::time_point> responseDeadline_;
  ResponseClock responseClock_ = ResponseClock::requestEnd;
  bool headArrived_ = false;
  // Samples a quarter of a second apart over the last N seconds, and the one just before.
  std::deque<Sample> samples_;
};

// Returns the message of a stall: the phase, the origin, the limit it passed and, for the
// response, what started its deadline.
std::string stallMessage(ExchangePhase phase, const std::string& origin, std::chrono::seconds limit,
                         ResponseClock responseClock = ResponseClock::requestEnd);

} // namespace dorvs
