#include "http/http_client.hpp"

#include "http/curl_handles.hpp"
#include "http/errors.hpp"
#include "http/multi_wait.hpp"
#include "http/origin.hpp"
#include "http/request_life.hpp"
#include "http/socket_counters.hpp"
#include "http/stall_watch.hpp"
#include "http/transfer.hpp"
#include "http/transfer_failure.hpp"
#include "http/try_class.hpp"

#include <algorithm>
#include <exception>
#include <list>
#include <optional>
#include <variant>
#include <vector>

namespace dorvs {
namespace {

bool isFollowedRedirect(int status) {
  // The redirects that keep the method and the body; a 303 would turn the upload into a GET.
  return status == 301 || status == 302 || status == 307 || status == 308;
}

} // namespace

namespace {

// What a failed transfer needs for its error: libcurl's code and text, and where it stood.
TransferFailure failureOf(CURL* easy, CURLcode code, const std::string& detail,
                          const Exchange& exchange, const ConnectionSettings& settings) {
  long connectCode = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  long verifyResult = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  TransferFailure failure;
  failure.code = code;
  failure.detail = detail;
  failure.stage =
      exchange.thisTry.watch.hasHead() ? TransferStage::readingBody : TransferStage::beforeHead;
  failure.url = exchange.namedUrl;
  const auto origin = originOf(exchange.url);
  failure.origin = originText(origin);
  if (origin) {
    failure.scheme = origin->scheme;
    failure.host = origin->host;
  }
  if (settings.proxy) { // never named for a service reached directly
    failure.proxyName = settings.proxy->name;
  }
  failure.proxyResponse = connectCode;
  failure.proxyCredentials = settings.proxy && !settings.proxy->user.empty();
  failure.certificateVerifyResult = verifyResult;
  failure.stallLimit = settings.stallLimit;
  failure.bundlesSought = settings.bundlesSought;
  return failure;
}

TryEnd failedTry(std::exception_ptr failure, TryClass outcome, std::string whatFailed) {
  TryEnd end;
  end.outcome = outcome;
  end.failure = std::move(failure);
  end.whatFailed = std::move(whatFailed);
  return end;
}

// Returns whether the request's owner sends its body again itself: one that the client never
// sends again, and that has a body.
bool ownerResendsBody(const HttpRequest& request) {
  return request.retrying == Retrying::never && request.body != nullptr;
}

TryEnd transferFailed(const Transfer& transfer, CURLcode code, const ConnectionSettings& settings,
                      const Exchange& exchange, const HttpRequest& request) {
  const auto failure =
      failureOf(transfer.easy(), code, transfer.errorText().data(), exchange, settings);
  std::exception_ptr thrown;
  try {
    throwTransferFailure(failure);
  } catch (...) {
    thrown = std::current_exception();
  }
  FailedTransfer failed;
  failed.code = code;
  failed.detail = failure.detail;
  failed.proxyResponse = failure.proxyResponse;
  failed.certificateVerifyResult = failure.certificateVerifyResult;
  failed.responseHeadStarted = exchange.thisTry.status != 0;
  failed.bodyMoved = transfer.bodySent() != 0;
  failed.ownerResendsBody = ownerResendsBody(request);
  return failedTry(thrown, classOfTransfer(failed), failureMessage(failure));
}

TryEnd responded(HttpResponse response, const PassingResponse& passing) {
  TryEnd end;
  if (passing) {
    end.outcome = passing(response) ? TryClass::passing : TryClass::responded;
  } else {
    end.outcome = classOfStatus(response.status);
  }
  end.whatFailed = "HTTP " + std::to_string(response.status);
  const auto retryAfter = response.headers.find("retry-after");
  if (retryAfter != response.headers.end()) {
    end.retryAfter = retryAfter->second;
  }
  end.response.emplace(std::move(response));
  return end;
}

// Returns the redirect a finished transfer asks to follow: a redirect that keeps the method
// and the body, within the request's origin, and not past the limit; absent for any other
// response. Throws RedirectRefusedError for a redirect elsewhere, TransportError past the limit.
std::optional<std::string> redirectTarget(const Transfer& transfer, const std::string& requestUrl,
                                          int redirects) {
  const auto& exchange = transfer.exchange();
  char* location = nullptr;
  if (!isFollowedRedirect(exchange.thisTry.status) ||
      curl_easy_getinfo(transfer.easy(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return std::nullopt;
  }
  const std::string target = location;
  const auto origin = originOf(requestUrl);
  // Credentials go nowhere but the configured origin.
  if (!origin || originOf(target) != origin) {
    throw RedirectRefusedError(exchange.thisTry.status, originText(target), originText(origin));
  }
  if (redirects == redirectLimit) {
    throw TransportError("Maximum (" + std::to_string(redirectLimit) + ") redirects followed",
                         exchange.namedUrl);
  }
  return target;
}

// Returns how a try ended, from libcurl's result for its transfer, or the redirect within the
// origin that it follows.
std::variant<TryEnd, Redirected> endOfTry(Transfer& transfer, CURLcode code,
                                          const ConnectionSettings& settings,
                                          const HttpRequest& request, int redirects) {
  auto& exchange = transfer.exchange();
  if (exchange.stopped) {
    const auto& stopped = *exchange.stopped;
    return failedTry(stopped.error, classOfStop(stopped.why, ownerResendsBody(request)),
                     stopped.text);
  }
  if (code == CURLE_OUT_OF_MEMORY) {
    // libcurl's response to a single header line past its own limit of 100 KiB.
    const auto& url = exchange.url;
    return failedTry(
        std::make_exception_ptr(TransportError(SocketError(headTooLarge(url)), exchange.namedUrl)),
        TryClass::lasting, headTooLarge(url));
  }
  if (code != CURLE_OK) {
    return transferFailed(transfer, code, settings, exchange, request);
  }
  try {
    if (auto target = redirectTarget(transfer, request.url, redirects)) {
      return Redirected{std::move(*target)};
    }
  } catch (...) {
    return failedTry(std::current_exception(), TryClass::lasting, {});
  }
  auto& thisTry = exchange.thisTry;
  return responded({thisTry.status, std::move(thisTry.headers), std::move(thisTry.response)},
                   request.passing);
}

// Returns the path and query of url as it goes out: what follows its scheme and authority.
std::string pathAndQueryOf(const std::string& url) {
  const auto scheme = url.find("://");
  const auto authority = scheme == std::string::npos ? 0 : scheme + 3;
  const auto start = url.find_first_of("/?#", authority);
  if (start == std::string::npos) {
    return "/";
  }
  auto sent = url.substr(start, url.find('#', start) - start);
  return sent.starts_with('/') ? sent : "/" + sent;
}

// Returns how a try ended, for its trace: the status of its response, or the failure in the
// words the notices of new tries use.
std::string outcomeOfTry(const std::variant<TryEnd, Redirected>& ending, int status) {
  const auto* end = std::get_if<TryEnd>(&ending);
  if (end == nullptr || end->response) {
    return std::to_string(status);
  }
  if (!end->whatFailed.empty() || !end->failure) {
    return end->whatFailed;
  }
  try {
    std::rethrow_exception(end->failure);
  } catch (const RedirectRefusedError&) {
    return std::to_string(status); // the redirect's own status: the refusal follows it
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Returns the line that tells how one try ended:
// "trace: {method} {path and query} {status or failure} {body bytes} B {ms} ms
// ({protocol}, connection {n}, try {k})".
std::string traceLine(const Transfer& transfer, const std::string& method,
                      const std::string& outcome, int tryNumber) {
  const auto& exchange = transfer.exchange();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Transfer::Clock::now() - exchange.launched);
  std::string where;
  if (const auto connection = transfer.connectionNumber(); connection == 0) {
    where = "no connection";
  } else {
    const auto protocol = transfer.protocol();
    where = (protocol.empty() ? "protocol unknown" : protocol) + ", connection " +
            std::to_string(connection);
  }
  return "trace: " + method + " " + pathAndQueryOf(exchange.url) + " " + outcome + " " +
         std::to_string(transfer.bodySentByTry()) + " B " + std::to_string(elapsed.count()) +
         " ms (" + where + ", try " + std::to_string(tryNumber) + ")";
}

using Clock = Transfer::Clock;

// The longest the loop sleeps between looks at the deadlines and the sockets.
constexpr auto lookInterval = std::chrono::milliseconds(250);
// The least time between two looks, however busy the sockets are.
constexpr auto lookPause = std::chrono::milliseconds(50);
// The longest wait while a socket of the requests carried apart may be missing from the poll.
constexpr auto blindWait = std::chrono::milliseconds(10);

// One request through its tries and redirects: its life, which holds its state, and what
// the client keeps for each state.
struct Call {
  RequestId id;
  HttpRequest& request;
  RequestDone done;
  RequestLife life;
  // The try on the wire: there in the states onTheWire, onLastTry and askingTarget.
  std::optional<Transfer> transfer;
  // When the wait of the states waitingToStart and waitingToTryAgain ends.
  Clock::time_point due{};
  // The HEAD that asks about the target of a try whose response was lost: there while
  // askingTarget.
  std::optional<HttpRequest> question;
  // The number of the last try that ended, and every request that went out and ended.
  int triesEnded = 0;
  int requestsSent = 0;

  Call(RequestId name, HttpRequest& toSend, RequestDone whenDone, RequestLife::Start start)
      : id(name), request(toSend), done(std::move(whenDone)), life(toSend.url, start) {}

  bool isWaiting() const {
    return life.state() == CallState::waitingToStart ||
           life.state() == CallState::waitingToTryAgain;
  }
  // Returns the request on the wire: the question, while it is asked.
  HttpRequest& sent() { return life.state() == CallState::askingTarget ? *question : request; }
  const HttpRequest& sent() const {
    return life.state() == CallState::askingTarget ? *question : request;
  }
};

// Returns the HEAD that asks whether the target of the request, at url, exists.
HttpRequest questionOf(const HttpRequest& request, const std::string& url) {
  HttpRequest question;
  question.method = "HEAD";
  question.url = url;
  question.headers = request.headers;
  question.subject = request.subject;
  question.retrying = Retrying::never;
  return question;
}

// A request that has ended, and what to tell its owner.
struct Ended {
  RequestId id;
  RequestDone done;
  RequestEnd end;
};

} // namespace

struct HttpClient::State {
  CurlMulti multi;
  // The multi handle of the requests carried apart, with its own connections: there with
  // more than one job.
  CurlMulti apart;
  CurlShare share;
  // Declared after the handles that may still close sockets into it when they go.
  SocketSet sockets;
  ConnectionSettings settings;
  ProgressObserver* observer = nullptr;
  // The rule for new tries, and the same allowing none for a request never sent again.
  RetryPolicy policy;
  RetryPolicy noRetries;
  std::list<Call> calls;
  // The requests that have ended and whose owners have not been told yet.
  std::list<Ended> ended;
  RequestId lastId = 0;
  Clock::time_point lastLook;

  State(const ConnectionSettings& connection, ProgressObserver* watcher, RetryPolicy retrying)
      : settings(connection), observer(watcher), policy(std::move(retrying)),
        noRetries(policy.withoutRetries()) {}
  ~State() {
    calls.clear(); // their handles leave the multi handle first
    // The multi handle closes its kept connections through the close callback.
    multi.reset();
    apart.reset();
    share.reset();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  CallRules rulesOf(const Call& call) const {
    const auto& request = call.request;
    return {request.url, request.subject, request.lostResponse,
            request.retrying == Retrying::never ? noRetries : policy};
  }
  void launch(Call& call, Connection connection = Connection::any);
  void relaunch(std::list<Call>::iterator call, Connection connection = Connection::any);
  void perform(std::list<Call>::iterator call, CallStep step);
  // Whether libcurl had ended the try's transfer when the client takes it out.
  enum class Unfinished { no, yes };
  void settle(std::list<Call>::iterator call, CURLcode code,
              Unfinished unfinished = Unfinished::no);
  void giveUp(Call& call, Unfinished unfinished);
  CURLM* multiOf(const HttpRequest& request) const {
    return request.carriage == Carriage::apart && apart ? apart.get() : multi.get();
  }
  void performAll();
  void collectFinished(CURLM* from);
  bool isMultiplexed(const Transfer& transfer) const;
  void recordIfShared(const Transfer& transfer);
  bool checkDeadlinesAndReportProgress(Transfer& transfer, Clock::time_point now);
  void finish(std::list<Call>::iterator call, RequestEnd end);
  void lookAtDeadlines(Clock::time_point now);
  void resumeDue(Clock::time_point now);
  // Returns when the first wait of a request ends, if one waits.
  std::optional<Clock::time_point> firstDue() const;
  bool wait(Clock::time_point now, int descriptor);
  bool runUntilOneEnds(int descriptor);
  bool dropIfUnsent(std::list<Call>::iterator call);
  void cutOff(Call& call);
  void requestEnded() const {
    if (observer != nullptr) {
      observer->requestEnded();
    }
  }
};

HttpClient::HttpClient(const ConnectionSettings& settings, ProgressObserver* observer,
                       NoticeSink notices, RetryClock clock)
    : state_(std::make_unique<State>(
          settings, observer,
          RetryPolicy(settings.retries, std::move(clock), std::move(notices)))) {
  auto& state = *state_;
  state.multi.reset(curl_multi_init());
  state.share.reset(curl_share_init());
  if (!state.multi || !state.share ||
      curl_share_setopt(state.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
          CURLSHE_OK) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  if (settings.jobs > 1) {
    // As many connections as requests in flight, and no more kept; over HTTP/2, one. The
    // requests carried apart have connections of their own, one at a time each.
    state.apart.reset(curl_multi_init());
    auto* multi = state.multi.get();
    auto* apart = state.apart.get();
    const auto jobs = static_cast<long>(settings.jobs);
    if (!apart || curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, jobs) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, jobs) != CURLM_OK ||
        curl_multi_setopt(apart, CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK ||
        curl_multi_setopt(apart, CURLMOPT_MAX_HOST_CONNECTIONS, jobs) != CURLM_OK ||
        curl_multi_setopt(apart, CURLMOPT_MAXCONNECTS, jobs) != CURLM_OK) {
      throw TransportError("Cannot set up the HTTP client", std::nullopt);
    }
  }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::State::launch(Call& call, Connection connection) {
  auto& request = call.sent();
  if (request.body != nullptr) {
    request.body->rewind();
  }
  call.transfer.reset();
  call.transfer.emplace(request, call.life.target(),
                        TransferPlace{multiOf(request), share.get(), sockets}, settings, observer,
                        connection, call.life.freeResendsLeft());
}

void HttpClient::State::relaunch(std::list<Call>::iterator call, Connection connection) {
  try {
    launch(*call, connection);
  } catch (...) {
    finish(call, {std::nullopt, std::current_exception(), {}});
  }
}

// Does what the request's life asks for after an event.
void HttpClient::State::perform(std::list<Call>::iterator call, CallStep step) {
  if (call->life.state() != CallState::askingTarget) {
    call->question.reset();
  }
  switch (step.action) {
  case CallAction::none:
    return;
  case CallAction::launch:
    relaunch(call);
    return;
  case CallAction::launchFresh:
    relaunch(call, Connection::fresh);
    return;
  case CallAction::askTarget:
    call->question.emplace(questionOf(call->request, call->life.target()));
    relaunch(call);
    return;
  case CallAction::wait:
    call->due = Clock::now() + step.wait;
    return;
  case CallAction::finish:
    finish(call, std::move(step.end));
    return;
  case CallAction::cutOff:
    cutOff(*call);
    calls.erase(call);
    return;
  }
}

bool HttpClient::State::isMultiplexed(const Transfer& transfer) const {
  const auto socket = transfer.socket();
  if (socket == CURL_SOCKET_BAD) {
    return false;
  }
  if (sockets.multiplexed.count(socket) != 0) {
    return true;
  }
  // Two requests in flight on one socket are two streams of one HTTP/2 connection.
  return std::any_of(calls.begin(), calls.end(), [&transfer, socket](const Call& each) {
    return each.transfer && &*each.transfer != &transfer && each.transfer->socket() == socket;
  });
}

// Remembers the try's socket as multiplexed once another request shares it, for as long as
// it stays open.
void HttpClient::State::recordIfShared(const Transfer& transfer) {
  if (isMultiplexed(transfer) && transfer.socket() != CURL_SOCKET_BAD) {
    sockets.multiplexed.insert(transfer.socket());
  }
}

void HttpClient::State::finish(std::list<Call>::iterator call, RequestEnd end) {
  end.tries = call->triesEnded;
  end.requestsSent = call->requestsSent;
  ended.push_back({call->id, std::move(call->done), std::move(end)});
  calls.erase(call);
}

void HttpClient::State::settle(std::list<Call>::iterator call, CURLcode code,
                               Unfinished unfinished) {
  auto ending = endOfTry(*call->transfer, code, settings, call->sent(), call->life.redirects());
  call->triesEnded = call->life.tried();
  ++call->requestsSent;
  if (settings.trace) {
    const auto& transfer = *call->transfer;
    policy.tell(traceLine(transfer, call->sent().method,
                          outcomeOfTry(ending, transfer.exchange().thisTry.status),
                          call->life.tried()));
  }
  if (auto* redirected = std::get_if<Redirected>(&ending)) {
    call->life.onEvent(std::move(*redirected), rulesOf(*call));
    try {
      launch(*call);
    } catch (...) {
      requestEnded();
      finish(call, {std::nullopt, std::current_exception(), {}});
    }
    return;
  }
  auto& end = std::get<TryEnd>(ending);
  end.resends = call->transfer->resends();
  giveUp(*call, unfinished);
  requestEnded();
  perform(call, call->life.onEvent(TryEnded{std::move(end)}, rulesOf(*call)));
}

// Takes the try's transfer out of the multi handle. One given up before its end on a
// connection that no other request uses has its connection shut down as well: over HTTP/2,
// libcurl would hold the stream's reset until another request used the connection, and the
// peer might meanwhile finish the upload that the next try sends again. (Over HTTP/1.1,
// libcurl closes that connection itself.)
void HttpClient::State::giveUp(Call& call, Unfinished unfinished) {
  const auto socket = call.transfer->socket();
  const bool closeAlone =
      unfinished == Unfinished::yes && socket != CURL_SOCKET_BAD &&
      std::none_of(calls.begin(), calls.end(), [&call, socket](const Call& each) {
        return &each != &call && each.transfer && each.transfer->socket() == socket;
      });
  call.transfer.reset();
  if (closeAlone && sockets.open.count(socket) != 0) {
    shutDownConnection(socket);
  }
}

void HttpClient::State::performAll() {
  for (auto* each : {multi.get(), apart.get()}) {
    int running = 0;
    const auto code = each == nullptr ? CURLM_OK : curl_multi_perform(each, &running);
    if (code != CURLM_OK) {
      throw TransportError(curl_multi_strerror(code), std::nullopt);
    }
  }
}

void HttpClient::State::collectFinished(CURLM* from) {
  int left = 0;
  while (const auto* message = curl_multi_info_read(from, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    const auto call = std::find_if(calls.begin(), calls.end(), [message](const Call& each) {
      return each.transfer && each.transfer->easy() == message->easy_handle;
    });
    if (call != calls.end()) {
      settle(call, message->data.result);
    }
  }
}

// Looks at the try's socket: counts the bytes moved, starts the response's deadline once the
// request is out, reports progress, and when a deadline has passed ends the exchange with its
// failure and returns true.
bool HttpClient::State::checkDeadlinesAndReportProgress(Transfer& transfer, Clock::time_point now) {
  recordIfShared(transfer);
  const auto sample = transfer.sample();
  if (!sample) { // still connecting: libcurl's own timeout watches that
    return false;
  }
  transfer.countMovedBytes(*sample, isMultiplexed(transfer));
  transfer.startResponseDeadlineOnceSent(*sample, now);
  transfer.reportProgress(*sample);
  const auto phase = transfer.passedDeadline(now);
  if (!phase) {
    return false;
  }
  transfer.failByStall(*phase);
  return true;
}

void HttpClient::State::lookAtDeadlines(Clock::time_point now) {
  if (now - lastLook < lookPause) {
    return;
  }
  lastLook = now;
  for (auto call = calls.begin(); call != calls.end();) {
    const auto next = std::next(call);
    if (call->transfer && checkDeadlinesAndReportProgress(*call->transfer, now)) {
      settle(call, CURLE_ABORTED_BY_CALLBACK, Unfinished::yes); // a stall: libcurl runs it still
    }
    call = next;
  }
}

void HttpClient::State::resumeDue(Clock::time_point now) {
  for (auto call = calls.begin(); call != calls.end();) {
    const auto next = std::next(call);
    if (call->isWaiting() && call->due <= now) {
      perform(call, call->life.onEvent(WaitDue{}, rulesOf(*call)));
    }
    call = next;
  }
}

std::optional<Clock::time_point> HttpClient::State::firstDue() const {
  std::optional<Clock::time_point> first;
  for (const auto& call : calls) {
    if (call.isWaiting() && (!first || call.due < *first)) {
      first = call.due;
    }
  }
  return first;
}

// Waits for the transfers, or for the clock when only new tries are due, or for descriptor
// (-1 for none) to be readable; returns whether it is.
bool HttpClient::State::wait(Clock::time_point now, int descriptor) {
  const auto firstResume = firstDue();
  const bool onTheWire = std::any_of(calls.begin(), calls.end(),
                                     [](const Call& call) { return call.transfer.has_value(); });
  if (!onTheWire && firstResume && descriptor < 0) {
    // Nothing else to do: the clock waits, and every try due by then goes.
    policy.clock().sleep(std::chrono::ceil<std::chrono::milliseconds>(*firstResume - now));
    for (auto& call : calls) {
      if (call.isWaiting() && call.due <= *firstResume) {
        call.due = now;
      }
    }
    return false;
  }
  auto timeout = lookInterval;
  if (firstResume) {
    timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*firstResume - now),
                         std::chrono::milliseconds(0), lookInterval);
  }
  // The requests carried apart are waited on beside the shared ones, in the same poll.
  std::vector<curl_waitfd> awaited;
  if (apart) {
    awaited = socketsAwaitedBy(apart.get());
    if (const auto due = timeoutOf(apart.get())) {
      timeout = std::min(timeout, *due);
    }
    const bool apartOnTheWire = std::any_of(calls.begin(), calls.end(), [](const Call& call) {
      return call.transfer && call.sent().carriage == Carriage::apart;
    });
    const bool mayMiss =
        awaited.empty() || (!sockets.open.empty() && !fitsDescriptorSet(*sockets.open.rbegin()));
    if (apartOnTheWire && mayMiss) {
      timeout = std::min(timeout, blindWait);
    }
  }
  // And the caller's descriptor, last, when it gave one.
  if (descriptor >= 0) {
    curl_waitfd extra{};
    extra.fd = descriptor;
    extra.events = CURL_WAIT_POLLIN;
    awaited.push_back(extra);
  }
  const auto code =
      curl_multi_poll(multi.get(), awaited.data(), static_cast<unsigned>(awaited.size()),
                      static_cast<int>(timeout.count()), nullptr);
  if (code != CURLM_OK) {
    throw TransportError(curl_multi_strerror(code), std::nullopt);
  }
  return descriptor >= 0 && awaited.back().revents != 0;
}

// Runs the requests until one has ended, or descriptor (-1 for none) is readable; hands the
// ended ones to their done and returns whether descriptor is readable.
bool HttpClient::State::runUntilOneEnds(int descriptor) {
  bool readable = false;
  while (ended.empty() && !calls.empty() && !readable) {
    resumeDue(Clock::now());
    performAll();
    collectFinished(multi.get());
    if (apart) {
      collectFinished(apart.get());
    }
    lookAtDeadlines(Clock::now());
    if (ended.empty()) {
      readable = wait(Clock::now(), descriptor);
    }
  }
  // One at a time: what an owner is told may drop another request that has ended too.
  while (!ended.empty()) {
    auto each = std::move(ended.front());
    ended.pop_front();
    each.done(std::move(each.end));
  }
  return readable;
}

RequestId HttpClient::start(HttpRequest& request, RequestDone done) {
  auto& state = *state_;
  const bool heldBack = request.startAfter > std::chrono::milliseconds(0);
  auto& call =
      state.calls.emplace_back(++state.lastId, request, std::move(done),
                               heldBack ? RequestLife::Start::heldBack : RequestLife::Start::now);
  if (heldBack) {
    call.due = Clock::now() + request.startAfter;
    return call.id;
  }
  try {
    state.launch(call);
  } catch (...) {
    state.calls.pop_back();
    throw;
  }
  return call.id;
}

void HttpClient::runUntilOneEnds() {
  state_->runUntilOneEnds(-1);
}

bool HttpClient::runUntilOneEndsOrReadable(int descriptor) {
  return state_->runUntilOneEnds(descriptor);
}

std::size_t HttpClient::inFlight() const {
  return state_->calls.size() + state_->ended.size();
}

void HttpClient::State::cutOff(Call& call) {
  if (!call.transfer) {
    return;
  }
  // Over HTTP/1.1 the connection closes with the request: what it still holds goes nowhere.
  // Over HTTP/2 the stream is reset and the connection goes on.
  recordIfShared(*call.transfer);
  if (!isMultiplexed(*call.transfer)) {
    call.transfer->discardUnsent();
  }
  requestEnded();
}

bool HttpClient::State::dropIfUnsent(std::list<Call>::iterator call) {
  bool goneOutWhole = false;
  if (call->transfer && call->life.state() != CallState::askingTarget) {
    recordIfShared(*call->transfer);
    goneOutWhole = call->transfer->goneOutWhole(isMultiplexed(*call->transfer));
  }
  const auto step = call->life.onEvent(DropAsked{goneOutWhole}, rulesOf(*call));
  const bool dropped = step.action == CallAction::cutOff;
  perform(call, step);
  return dropped;
}

bool HttpClient::dropIfUnsent(RequestId id) {
  auto& state = *state_;
  const auto call = std::find_if(state.calls.begin(), state.calls.end(),
                                 [id](const Call& each) { return each.id == id; });
  return call != state.calls.end() && state.dropIfUnsent(call);
}

void HttpClient::drop(RequestId id) {
  auto& state = *state_;
  state.ended.remove_if([id](const Ended& each) { return each.id == id; });
  const auto call = std::find_if(state.calls.begin(), state.calls.end(),
                                 [id](const Call& each) { return each.id == id; });
  if (call == state.calls.end()) {
    return;
  }
  state.cutOff(*call);
  state.calls.erase(call);
}

void HttpClient::dropAll() {
  auto& state = *state_;
  for (auto& call : state.calls) {
    state.cutOff(call);
  }
  state.calls.clear();
  state.ended.clear();
}

const RetryPolicy& HttpClient::retryPolicy() const {
  return state_->policy;
}

} // namespace dorvs
