#include "http/http_client.hpp"

#include "http/curl_handles.hpp"
#include "http/errors.hpp"
#include "http/origin.hpp"
#include "http/stall_watch.hpp"
#include "http/transfer.hpp"
#include "http/transfer_failure.hpp"

#include <algorithm>
#include <exception>
#include <list>
#include <optional>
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
  failure.stage = exchange.watch.hasHead() ? TransferStage::readingBody : TransferStage::beforeHead;
  failure.url = exchange.url;
  const auto origin = originOf(exchange.url);
  failure.origin = originText(origin);
  if (origin) {
    failure.scheme = origin->scheme;
    failure.host = origin->host;
  }
  if (settings.proxy) { // never named for a service reached directly
    failure.proxyName = settings.proxy->name;
  }
  failure.proxyAnswer = connectCode;
  failure.proxyCredentials = settings.proxy && !settings.proxy->user.empty();
  failure.certificateVerifyResult = verifyResult;
  failure.stallLimit = settings.stallLimit;
  failure.bundlesSought = settings.bundlesSought;
  return failure;
}

// How one try of a request ended: its answer, or its failure and whether that may pass.
struct Attempt {
  std::optional<HttpResponse> response;
  std::exception_ptr failure;
  bool passing = false;
  std::string whatFailed;
  std::optional<std::string> retryAfter;
  bool unprocessed = false; // the peer took nothing of it up: safe to send again at once
  bool answerLost = false;  // the peer reset its stream with NO_ERROR, the answer unread
};

bool isHttp2Failure(CURLcode code) {
  return code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

// Returns whether libcurl tells of a stream that the peer closed with NO_ERROR before the
// transfer's end: while the body was still going out (CURLE_HTTP2_STREAM, and no text of its
// own, the close handled already), or before the answer's head. Any other code of a reset
// is in its text ("... was not closed cleanly: INTERNAL_ERROR (err 2)").
bool isResetWithNoError(CURLcode code, const std::string& detail) {
  return code == CURLE_HTTP2_STREAM &&
         (detail.empty() || detail.find("was closed cleanly") != std::string::npos);
}

// Returns whether a failed transfer may work a moment later: the name did not resolve, the
// connection was refused, reset or closed before the whole answer came, or an HTTP/2 stream
// failed. A handshake that failed on the certificate will fail again. A proxy's refusal of
// the tunnel passes as its status would (502, 503 and 504 do); refused credentials (407)
// are never offered again.
bool isPassingTransfer(CURLcode code, const TransferFailure& failure) {
  if (failure.proxyAnswer != 0 && (failure.proxyAnswer < 200 || failure.proxyAnswer > 299)) {
    return isPassingStatus(static_cast<int>(failure.proxyAnswer));
  }
  switch (code) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_SEND_FAIL_REWIND:
  case CURLE_OPERATION_TIMEDOUT: // connecting passed its deadline
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return true;
  case CURLE_SSL_CONNECT_ERROR:
    return failure.certificateVerifyResult == 0;
  default:
    return false;
  }
}

Attempt failedAttempt(std::exception_ptr failure, bool passing, std::string whatFailed) {
  Attempt attempt;
  attempt.failure = std::move(failure);
  attempt.passing = passing;
  attempt.whatFailed = std::move(whatFailed);
  return attempt;
}

Attempt transferFailed(const Transfer& transfer, CURLcode code, const ConnectionSettings& settings,
                       const Exchange& exchange) {
  const auto failure =
      failureOf(transfer.easy(), code, transfer.errorText().data(), exchange, settings);
  std::exception_ptr thrown;
  try {
    throwTransferFailure(failure);
  } catch (...) {
    thrown = std::current_exception();
  }
  const auto text = failure.detail.empty() ? std::string(curl_easy_strerror(code)) : failure.detail;
  auto attempt = failedAttempt(
      thrown, isPassingTransfer(code, failure),
      code == CURLE_OPERATION_TIMEDOUT
          ? stallMessage(ExchangePhase::connecting, failure.origin, settings.stallLimit)
          : text);
  if (isHttp2Failure(code)) {
    // A stream reset or refused before any byte of its body or its answer moved was not
    // processed (RFC 9113, 8.7); a reset with NO_ERROR may follow a whole answer (8.1).
    attempt.answerLost = isResetWithNoError(code, failure.detail);
    attempt.unprocessed = !attempt.answerLost && transfer.bodySent() == 0 && exchange.status == 0;
  }
  return attempt;
}

Attempt answered(HttpResponse response, const PassingAnswer& passing) {
  Attempt attempt;
  attempt.passing = passing ? passing(response) : isPassingStatus(response.status);
  attempt.whatFailed = "HTTP " + std::to_string(response.status);
  const auto retryAfter = response.headers.find("retry-after");
  if (retryAfter != response.headers.end()) {
    attempt.retryAfter = retryAfter->second;
  }
  attempt.response.emplace(std::move(response));
  return attempt;
}

// Returns the redirect a finished transfer asks to follow: a redirect that keeps the method
// and the body, within the request's origin, and not past the limit; absent for any other
// answer. Throws RedirectRefusedError for a redirect elsewhere, TransportError past the limit.
std::optional<std::string> redirectTarget(const Transfer& transfer, const std::string& requestUrl,
                                          int redirects) {
  const auto& exchange = transfer.exchange();
  char* location = nullptr;
  if (!isFollowedRedirect(exchange.status) ||
      curl_easy_getinfo(transfer.easy(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return std::nullopt;
  }
  const std::string target = location;
  const auto origin = originOf(requestUrl);
  // Credentials go nowhere but the configured origin.
  if (!origin || originOf(target) != origin) {
    throw RedirectRefusedError(exchange.status, originText(target), originText(origin));
  }
  if (redirects == redirectLimit) {
    throw TransportError("Maximum (" + std::to_string(redirectLimit) + ") redirects followed",
                         exchange.url);
  }
  return target;
}

// Returns how a try ended, from libcurl's result for its transfer; absent when it goes on
// to a redirect's target, which is then in url.
std::optional<Attempt> attemptEnd(Transfer& transfer, CURLcode code,
                                  const ConnectionSettings& settings, const HttpRequest& request,
                                  int redirects, std::string& url) {
  auto& exchange = transfer.exchange();
  if (exchange.failure) {
    return failedAttempt(exchange.failure, exchange.stalled, exchange.failureText);
  }
  if (code == CURLE_OUT_OF_MEMORY) {
    // libcurl's answer to a single header line past its own limit of 100 KiB.
    return failedAttempt(
        std::make_exception_ptr(TransportError(SocketError(headTooLarge(url)), url)), false,
        headTooLarge(url));
  }
  if (code != CURLE_OK) {
    return transferFailed(transfer, code, settings, exchange);
  }
  try {
    if (auto target = redirectTarget(transfer, request.url, redirects)) {
      url = std::move(*target);
      return std::nullopt;
    }
  } catch (...) {
    return failedAttempt(std::current_exception(), false, {});
  }
  return answered({exchange.status, std::move(exchange.headers), std::move(exchange.answer)},
                  request.passing);
}

using Clock = Transfer::Clock;

// The longest the loop sleeps between looks at the deadlines and the sockets.
constexpr auto lookInterval = std::chrono::milliseconds(250);
// The least time between two looks, however busy the sockets are.
constexpr auto lookPause = std::chrono::milliseconds(50);

// How often a try that the peer never took up is sent again, at no cost in retries.
constexpr int freeResendLimit = 5;

// One request through its tries and redirects.
struct Call {
  RequestId id;
  HttpRequest& request;
  RequestDone done;
  std::string url;
  int tried = 1;
  int redirects = 0;
  int freeResends = 0;
  bool lastTry = false;             // once its body has gone out whole after a drop: no new try
  std::optional<Transfer> transfer; // the try on the wire, if any
  std::optional<Clock::time_point> resume; // when waiting before a new try
  // While the target of a try whose answer was lost is asked about: the question, and the try.
  std::optional<HttpRequest> question;
  std::optional<Attempt> lost;

  Call(RequestId name, HttpRequest& toSend, RequestDone whenDone)
      : id(name), request(toSend), done(std::move(whenDone)), url(toSend.url) {}

  // Returns the request on the wire: the question, while it is asked.
  HttpRequest& sent() { return question ? *question : request; }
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
  CurlShare share;
  // Declared after the handles that may still close sockets into it when they go.
  SocketSet sockets;
  ConnectionSettings settings;
  ProgressObserver* observer = nullptr;
  NoticeSink notices;
  RetryClock clock;
  std::list<Call> calls;
  // The requests that have ended and whose owners have not been told yet.
  std::list<Ended> ended;
  RequestId lastId = 0;
  Clock::time_point lastLook;

  ~State() {
    calls.clear(); // their handles leave the multi handle first
    // The multi handle closes its kept connections through the close callback.
    multi.reset();
    share.reset();
  }

  void launch(Call& call);
  void relaunch(std::list<Call>::iterator call);
  void settle(std::list<Call>::iterator call, CURLcode code);
  void answerQuestion(std::list<Call>::iterator call, Attempt answer);
  void tryAgainOrFinish(std::list<Call>::iterator call, Attempt attempt);
  bool multiplexed(const Transfer& transfer);
  void finish(std::list<Call>::iterator call, RequestEnd end);
  void collectFinished();
  void lookAtDeadlines(Clock::time_point now);
  void resumeDue(Clock::time_point now);
  void wait(Clock::time_point now);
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
    : state_(std::make_unique<State>()) {
  auto& state = *state_;
  state.settings = settings;
  state.observer = observer;
  state.notices = std::move(notices);
  state.clock = std::move(clock);
  state.multi.reset(curl_multi_init());
  state.share.reset(curl_share_init());
  if (!state.multi || !state.share ||
      curl_share_setopt(state.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
          CURLSHE_OK) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  if (settings.jobs > 1) {
    // As many connections as requests in flight, and no more kept; over HTTP/2, one.
    auto* multi = state.multi.get();
    if (curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(settings.jobs)) !=
            CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.jobs)) !=
            CURLM_OK) {
      throw TransportError("Cannot set up the HTTP client", std::nullopt);
    }
  }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::State::launch(Call& call) {
  auto& request = call.sent();
  if (request.body != nullptr) {
    request.body->rewind();
  }
  call.resume.reset();
  call.transfer.reset();
  call.transfer.emplace(request, call.url, TransferPlace{multi.get(), share.get(), sockets},
                        settings, observer);
}

void HttpClient::State::relaunch(std::list<Call>::iterator call) {
  try {
    launch(*call);
  } catch (...) {
    finish(call, {std::nullopt, std::current_exception(), {}});
  }
}

bool HttpClient::State::multiplexed(const Transfer& transfer) {
  const auto socket = transfer.socket();
  if (socket == CURL_SOCKET_BAD) {
    return false;
  }
  if (sockets.multiplexed.count(socket) != 0) {
    return true;
  }
  // Two requests in flight on one socket are two streams of one HTTP/2 connection.
  const bool shared =
      std::any_of(calls.begin(), calls.end(), [&transfer, socket](const Call& each) {
        return each.transfer && &*each.transfer != &transfer && each.transfer->socket() == socket;
      });
  if (shared) {
    sockets.multiplexed.insert(socket);
  }
  return shared;
}

void HttpClient::State::finish(std::list<Call>::iterator call, RequestEnd end) {
  ended.push_back({call->id, std::move(call->done), std::move(end)});
  calls.erase(call);
}

void HttpClient::State::settle(std::list<Call>::iterator call, CURLcode code) {
  auto attempt =
      attemptEnd(*call->transfer, code, settings, call->sent(), call->redirects, call->url);
  if (!attempt) { // on to the redirect's target
    ++call->redirects;
    try {
      launch(*call);
    } catch (...) {
      requestEnded();
      finish(call, {std::nullopt, std::current_exception(), {}});
    }
    return;
  }
  call->transfer.reset();
  requestEnded();
  if (call->question) {
    answerQuestion(call, std::move(*attempt));
    return;
  }
  if (!call->lastTry && attempt->unprocessed && call->freeResends < freeResendLimit) {
    ++call->freeResends;
    relaunch(call);
    return;
  }
  if (!call->lastTry && attempt->answerLost && call->request.lostAnswer == LostAnswer::askTarget) {
    call->question.emplace(questionOf(call->request, call->url));
    call->lost.emplace(std::move(*attempt));
    call->redirects = 0;
    relaunch(call);
    return;
  }
  tryAgainOrFinish(call, std::move(*attempt));
}

void HttpClient::State::answerQuestion(std::list<Call>::iterator call, Attempt answer) {
  auto lost = std::move(*call->lost);
  call->lost.reset();
  call->question.reset();
  if (answer.response && answer.response->status == 200) {
    finish(call, {std::nullopt, nullptr, {}, true});
    return;
  }
  // Not found, or no answer: the lost try failed in a passing way.
  tryAgainOrFinish(call, std::move(lost));
}

void HttpClient::State::tryAgainOrFinish(std::list<Call>::iterator call, Attempt attempt) {
  const int retries = call->request.retrying == Retrying::never ? 0 : settings.retries;
  if (!attempt.passing || call->lastTry || call->tried > retries) {
    if (attempt.passing && !call->lastTry && retries > 0 && notices) {
      notices(giveUpNotice(call->request.subject, attempt.whatFailed, retries));
    }
    finish(call, {std::move(attempt.response), attempt.failure, attempt.whatFailed});
    return;
  }
  const auto pause = retryWait(call->tried, attempt.retryAfter, clock);
  if (notices) {
    notices(retryNotice(call->request.subject, attempt.whatFailed, pause, call->tried, retries));
  }
  ++call->tried;
  call->redirects = 0;
  call->url = call->request.url;
  call->resume = Clock::now() + pause;
}

void HttpClient::State::collectFinished() {
  int left = 0;
  while (const auto* message = curl_multi_info_read(multi.get(), &left)) {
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

void HttpClient::State::lookAtDeadlines(Clock::time_point now) {
  if (now - lastLook < lookPause) {
    return;
  }
  lastLook = now;
  for (auto call = calls.begin(); call != calls.end();) {
    const auto next = std::next(call);
    if (call->transfer && call->transfer->stalled(now, multiplexed(*call->transfer))) {
      settle(call, CURLE_ABORTED_BY_CALLBACK);
    }
    call = next;
  }
}

void HttpClient::State::resumeDue(Clock::time_point now) {
  for (auto call = calls.begin(); call != calls.end();) {
    const auto next = std::next(call);
    if (call->resume && *call->resume <= now) {
      try {
        launch(*call);
      } catch (...) {
        finish(call, {std::nullopt, std::current_exception(), {}});
      }
    }
    call = next;
  }
}

void HttpClient::State::wait(Clock::time_point now) {
  std::optional<Clock::time_point> firstResume;
  bool onTheWire = false;
  for (const auto& call : calls) {
    onTheWire = onTheWire || call.transfer.has_value();
    if (call.resume && (!firstResume || *call.resume < *firstResume)) {
      firstResume = call.resume;
    }
  }
  if (!onTheWire && firstResume) {
    // Nothing else to do: the clock waits, and every try due by then goes.
    clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(*firstResume - now));
    for (auto& call : calls) {
      if (call.resume && *call.resume <= *firstResume) {
        call.resume = now;
      }
    }
    return;
  }
  auto timeout = lookInterval;
  if (firstResume) {
    timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*firstResume - now),
                         std::chrono::milliseconds(0), lookInterval);
  }
  const auto code =
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(timeout.count()), nullptr);
  if (code != CURLM_OK) {
    throw TransportError(curl_multi_strerror(code), std::nullopt);
  }
}

RequestId HttpClient::start(HttpRequest& request, RequestDone done) {
  auto& state = *state_;
  auto& call = state.calls.emplace_back(++state.lastId, request, std::move(done));
  if (request.startAfter > std::chrono::milliseconds(0)) {
    call.resume = Clock::now() + request.startAfter;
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
  auto& state = *state_;
  while (state.ended.empty() && !state.calls.empty()) {
    state.resumeDue(Clock::now());
    int running = 0;
    const auto code = curl_multi_perform(state.multi.get(), &running);
    if (code != CURLM_OK) {
      throw TransportError(curl_multi_strerror(code), std::nullopt);
    }
    state.collectFinished();
    state.lookAtDeadlines(Clock::now());
    if (state.ended.empty()) {
      state.wait(Clock::now());
    }
  }
  // One at a time: what an owner is told may drop another request that has ended too.
  while (!state.ended.empty()) {
    auto each = std::move(state.ended.front());
    state.ended.pop_front();
    each.done(std::move(each.end));
  }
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
  if (!multiplexed(*call.transfer)) {
    call.transfer->discardUnsent();
  }
  requestEnded();
}

bool HttpClient::State::dropIfUnsent(std::list<Call>::iterator call) {
  // A question about a lost answer stands for a request whose outcome is not known.
  if (call->transfer && !call->question &&
      call->transfer->goneOutWhole(multiplexed(*call->transfer))) {
    call->lastTry = true;
    return false;
  }
  cutOff(*call);
  calls.erase(call);
  return true;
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

HttpResponse HttpClient::send(HttpRequest& request) {
  std::optional<RequestEnd> result;
  const auto id = start(request, [&result](RequestEnd end) { result = std::move(end); });
  try {
    while (!result && inFlight() > 0) {
      runUntilOneEnds();
    }
  } catch (...) {
    // The request goes with the error: nothing may run on once its caller has moved on.
    state_->calls.remove_if([&request](const Call& call) { return &call.request == &request; });
    state_->ended.remove_if([id](const Ended& each) { return each.id == id; });
    throw;
  }
  if (!result) {
    throw TransportError("The request was dropped", request.url);
  }
  if (result->failure) {
    std::rethrow_exception(result->failure);
  }
  if (!result->response) { // a request that asks about its target when its answer is lost
    throw TransportError("The answer was lost", request.url);
  }
  return std::move(*result->response);
}

} // namespace dorvs
