/*
 * Works as a state machine for one request: each event yields the next state and one action, which
 * the caller carries out. onEvent settles redirects, waits and drops itself and hands an ended try
 * to tryEnded. That sends it again for free, asks about its target, or lets tryAgainOrFinish
 * consult the retry policy.
 */
#include "http/request_life.hpp"

#include <algorithm>
#include <utility>

namespace dorvs {

RequestLife::RequestLife(std::string url, Start start)
    : state_(start == Start::heldBack ? CallState::waitingToStart : CallState::onTheWire),
      target_(std::move(url)) {}

CallStep RequestLife::onEvent(CallEvent event, const CallRules& rules) {
  if (auto* ended = std::get_if<TryEnded>(&event)) {
    return tryEnded(std::move(ended->end), rules);
  }
  if (auto* redirected = std::get_if<Redirected>(&event)) {
    // The state stays as it is, so a redirected HEAD still counts as asking about the target.
    ++redirects_;
    target_ = std::move(redirected->target);
    return {CallAction::launch};
  }
  if (std::holds_alternative<WaitDue>(event)) {
    // A wait that comes due in another state is ignored, so it cannot launch a second try.
    if (state_ != CallState::waitingToStart && state_ != CallState::waitingToTryAgain) {
      return {};
    }
    state_ = CallState::onTheWire;
    return {CallAction::launch};
  }
  const bool onTheWire = state_ == CallState::onTheWire || state_ == CallState::onLastTry;
  if (onTheWire && std::get<DropAsked>(event).goneOutWhole) {
    state_ = CallState::onLastTry;
    return {};
  }
  // A question about a lost response stands for a request whose outcome is not known.
  state_ = CallState::ended;
  return {CallAction::cutOff};
}

CallStep RequestLife::tryEnded(TryEnd end, const CallRules& rules) {
  // Capped so that freeResendsLeft never turns negative: 4 used and 3 more reported make 5, not 7.
  freeResends_ = std::min(freeResendLimit, freeResends_ + std::max(0, end.resends));
  switch (state_) {
  case CallState::askingTarget:
    return targetResponded(end, rules);
  case CallState::onLastTry:
    return finish({std::move(end.response), end.failure, end.whatFailed});
  case CallState::onTheWire:
    break;
  case CallState::waitingToStart:
  case CallState::waitingToTryAgain:
  case CallState::ended:
    return {}; // no try is on the wire
  }
  if (end.outcome == TryClass::unprocessed && freeResends_ < freeResendLimit) {
    // Not on the connection that refused it, which libcurl may still offer while it closes.
    ++freeResends_;
    return {CallAction::launchFresh};
  }
  if (end.outcome == TryClass::responseLost && rules.lostResponse == LostResponse::askTarget) {
    lost_.emplace(std::move(end));
    redirects_ = 0;
    state_ = CallState::askingTarget;
    return {CallAction::askTarget};
  }
  return tryAgainOrFinish(std::move(end), rules);
}

CallStep RequestLife::targetResponded(const TryEnd& response, const CallRules& rules) {
  // lost_ is filled whenever the state becomes askingTarget, so it holds a value here.
  auto lost = std::move(*lost_);
  lost_.reset();
  state_ = CallState::onTheWire;
  // Only 200 settles the lost try as done; another status, even 204, hands it to the retry policy.
  if (response.response && response.response->status == 200) {
    return finish({std::nullopt, nullptr, {}, true});
  }
  // Not found, or no response: the lost try failed in a passing way.
  return tryAgainOrFinish(std::move(lost), rules);
}

CallStep RequestLife::tryAgainOrFinish(TryEnd end, const CallRules& rules) {
  if (!mayPass(end.outcome)) {
    return finish({std::move(end.response), end.failure, end.whatFailed});
  }
  const auto next =
      rules.policy.decideAfterFailure(rules.subject, end.whatFailed, tried_, end.retryAfter);
  if (!next.again) {
    return finish({std::move(end.response), end.failure, end.whatFailed});
  }
  // Raised only after the decision, which takes tried_ as the number of failures so far: 1 at the
  // first.
  ++tried_;
  redirects_ = 0;
  // A new try starts at the original URL, not where a redirect led; the free resends used stay
  // counted.
  target_ = rules.url;
  state_ = CallState::waitingToTryAgain;
  return {CallAction::wait, next.wait};
}

CallStep RequestLife::finish(RequestEnd end) {
  state_ = CallState::ended;
  return {CallAction::finish, {}, std::move(end)};
}

} // namespace dorvs
