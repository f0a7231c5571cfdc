#pragma once

#include "http/http_client.hpp"
#include "http/retry.hpp"
#include "http/try_class.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace dorvs {

// How often a try that the peer never took up, or whose connection closed before any byte
// of its response, is sent again over the whole request, at no cost in retries: libcurl's own
// resends count too.
inline constexpr int freeResendLimit = 5;

// Where a request stands between its start and its end.
enum class CallState {
  // Held back by the request's startAfter: no try has gone out.
  waitingToStart,
  // A try is out, from connecting to the end of its response.
  onTheWire,
  // A try is out whose body went out whole before the request was asked to drop: the peer
  // may store it, so whatever ends this try ends the request, with no new try of any kind.
  onLastTry,
  // A try's response was lost: a HEAD asks whether its target exists.
  askingTarget,
  // A try failed in a passing way: the next goes once its wait is due.
  waitingToTryAgain,
  // The request has ended.
  ended,
};

// How one try ended: its class, its response or failure, and what a notice names it by.
struct TryEnd {
  TryClass outcome = TryClass::lasting;
  std::optional<HttpResponse> response;
  std::exception_ptr failure;
  std::string whatFailed;
  std::optional<std::string> retryAfter;
  // The times libcurl sent the try again itself, after a kept connection died under it.
  int resends = 0;
};

// The try on the wire ended other than by a redirect it follows.
struct TryEnded {
  TryEnd end;
};
// The try's response redirects, within the origin and the limit, to target.
struct Redirected {
  std::string target;
};
// The wait before the request's next try is over.
struct WaitDue {};
// The request is asked to drop unless its body has gone out whole.
struct DropAsked {
  bool goneOutWhole = false; // of the try on the wire; false when none is
};
// What happens to a request.
using CallEvent = std::variant<TryEnded, Redirected, WaitDue, DropAsked>;

// What the client does for a request after an event.
enum class CallAction {
  none,        // nothing: the request runs on as it is
  launch,      // sends a try (the HEAD, while asking its target) to the target
  launchFresh, // sends the try again to the target on a new connection
  askTarget,   // sends a HEAD of the target
  wait,        // waits CallStep::wait, then tells WaitDue
  finish,      // hands CallStep::end to the request's owner
  cutOff,      // ends the request at once, its owner not told
};

// An action, with the wait it waits or the end it hands over.
struct CallStep {
  CallAction action = CallAction::none;
  std::chrono::milliseconds wait{0};
  RequestEnd end{};
};

// What the life of a request reads of the request itself.
struct CallRules {
  const std::string& url;     // where each new try starts
  const std::string& subject; // what a notice names
  LostResponse lostResponse;
  const RetryPolicy& policy; // without retries for a request that is never sent again
};

// One request through its tries, redirects and free resends: its state, and what each
// event makes of it. It touches no socket; the client performs the actions it asks for.
class RequestLife {
public:
  // Starts the life of a request to url, held back first when heldBack says so.
  enum class Start { now, heldBack };
  RequestLife(std::string url, Start start);

  // Takes an event to the next state, and returns what the client is to do for it. A new
  // try's notice, or the last one's, goes out through the rules' policy.
  CallStep onEvent(CallEvent event, const CallRules& rules);

  CallState state() const { return state_; }
  // Returns the URL the try on the wire, or the next, goes to.
  const std::string& target() const { return target_; }
  // Returns the redirects the try on the wire has followed.
  int redirects() const { return redirects_; }
  // Returns the number of the try on the wire or next to go, from 1.
  int tried() const { return tried_; }
  // Returns how many more times the request may be sent again at no cost in retries.
  int freeResendsLeft() const { return freeResendLimit - freeResends_; }

private:
  CallStep tryEnded(TryEnd end, const CallRules& rules);
  CallStep targetResponded(const TryEnd& response, const CallRules& rules);
  CallStep tryAgainOrFinish(TryEnd end, const CallRules& rules);
  CallStep finish(RequestEnd end);

  CallState state_;
  std::string target_;
  int tried_ = 1;
  int redirects_ = 0;
  int freeResends_ = 0; // over the whole request
  // The try whose response was lost, kept while its target is asked about.
  std::optional<TryEnd> lost_;
};

} // namespace dorvs
