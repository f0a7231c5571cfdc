/*
 * Tells when an exchange has stalled, from the times and byte counts it is fed. startSending opens
 * the sending phase, judged by bytes moved over a sliding window; finishSending or responseStarted
 * then sets one fixed deadline for the whole response. check applies the rule of the current
 * phase, which phase derives from what has been set so far.
 */
#include "http/stall_watch.hpp"

namespace dorvs {
namespace {

// Samples a quarter of a second apart: a stall shows at most that long after N seconds.
constexpr std::chrono::milliseconds sampleSpacing{250};

} // namespace

void StallWatch::startSending(Clock::time_point now) {
  sendingSince_ = now;
  responseDeadline_.reset();
  responseClock_ = ResponseClock::requestEnd;
  headArrived_ = false;
  samples_.clear();
}

void StallWatch::finishSending(Clock::time_point now) {
  // Whichever of this and responseStarted comes first sets the deadline; the later call changes
  // nothing, so the response cannot gain extra time.
  if (!responseDeadline_) {
    responseDeadline_ = now + limit_;
    responseClock_ = ResponseClock::requestEnd;
  }
}

// Ends the sending phase even while the request is still going out, so the byte rate is no longer
// checked.
void StallWatch::responseStarted(Clock::time_point now) {
  if (!responseDeadline_) {
    responseDeadline_ = now + limit_;
    responseClock_ = ResponseClock::responseStart;
  }
}

ExchangePhase StallWatch::phase() const {
  if (!sendingSince_) {
    return ExchangePhase::connecting;
  }
  if (!responseDeadline_) {
    return ExchangePhase::sending;
  }
  // Both phases share one deadline; the head's arrival changes only which phase is reported.
  return headArrived_ ? ExchangePhase::readingResponse : ExchangePhase::waitingForResponse;
}

std::optional<ExchangePhase> StallWatch::check(Clock::time_point now, std::uint64_t bytesMoved) {
  switch (phase()) {
  case ExchangePhase::connecting:
    return std::nullopt;
  case ExchangePhase::sending:
    if (sendingStalled(now, bytesMoved)) {
      return ExchangePhase::sending;
    }
    return std::nullopt;
  case ExchangePhase::waitingForResponse:
  case ExchangePhase::readingResponse:
    if (now >= *responseDeadline_) {
      return phase();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool StallWatch::sendingStalled(Clock::time_point now, std::uint64_t bytesMoved) {
  // Calls closer together add no sample, which bounds the queue, but their bytes are still
  // compared below.
  if (samples_.empty() || now - samples_.back().time >= sampleSpacing) {
    samples_.push_back({now, bytesMoved});
  }
  // Keep the newest sample at or before the window's start as its baseline.
  const auto windowStart = now - limit_;
  // Looks at the second sample, so the front is dropped only when another can serve as baseline.
  // With a limit of 30 s, at second 31 the window starts at 1, and a sample from 0.75 goes once
  // one from 1.0 exists.
  while (samples_.size() > 1 && samples_[1].time <= windowStart) {
    samples_.pop_front();
  }
  if (*sendingSince_ > windowStart || samples_.front().time > windowStart) {
    return false; // not sending for N seconds yet
  }
  // The limit serves as a byte count too: 30 s demands 30 bytes. bytesMoved must not go down
  // between calls, as the subtraction is unsigned.
  return bytesMoved - samples_.front().bytesMoved < static_cast<std::uint64_t>(limit_.count());
}

std::string stallMessage(ExchangePhase phase, const std::string& origin, std::chrono::seconds limit,
                         ResponseClock responseClock) {
  const auto seconds = std::to_string(limit.count()) + " s";
  // Used only for the two response phases, whose deadline can start in either way.
  const auto since = responseClock == ResponseClock::requestEnd
                         ? std::string(" of the request's end")
                         : std::string(" of its first byte");
  switch (phase) {
  case ExchangePhase::connecting:
    return "Connecting to " + origin + " did not finish within " + seconds;
  case ExchangePhase::sending:
    return "Sending the request to " + origin + " stalled: fewer than " +
           std::to_string(limit.count()) + " bytes moved in " + seconds;
  case ExchangePhase::waitingForResponse:
    return "Waiting for the answer from " + origin + " stalled: its head was not whole within " +
           seconds + since;
  case ExchangePhase::readingResponse:
    return "Reading the answer from " + origin + " stalled: its body was not whole within " +
           seconds + since;
  }
  return "The exchange with " + origin + " stalled";
}

} // namespace dorvs
