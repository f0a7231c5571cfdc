#include "storage/http_client.hpp"

#include "storage/curl_handles.hpp"
#include "storage/errors.hpp"
#include "storage/origin.hpp"
#include "storage/stall_watch.hpp"
#include "storage/transfer.hpp"
#include "storage/transfer_failure.hpp"

#include <exception>
#include <optional>

namespace dorvs {
namespace {

bool isFollowedRedirect(int status) {
  // The redirects that keep the method and the body; a 303 would turn the upload into a GET.
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// Tells the request's observer that the request is over, however it ends.
class ProgressEnd {
public:
  explicit ProgressEnd(ProgressObserver* observer) : observer_(observer) {}
  ProgressEnd(const ProgressEnd&) = delete;
  ProgressEnd& operator=(const ProgressEnd&) = delete;
  ~ProgressEnd() {
    if (observer_ != nullptr) {
      observer_->requestEnded();
    }
  }

private:
  ProgressObserver* observer_;
};

} // namespace

struct HttpClient::Retries {
  NoticeSink notices;
  RetryClock clock;
};

struct HttpClient::State {
  CurlMulti multi;
  CurlShare share;
  // Declared after the handles that may still close sockets into it when they go.
  SocketSet sockets;
  ConnectionSettings settings;
  ProgressObserver* observer = nullptr;

  ~State() {
    // The multi handle closes its kept connections through the close callback.
    multi.reset();
    share.reset();
  }
};

HttpClient::HttpClient(const ConnectionSettings& settings, ProgressObserver* observer,
                       NoticeSink notices, RetryClock clock)
    : state_(std::make_unique<State>()),
      retries_(std::make_unique<Retries>(Retries{std::move(notices), std::move(clock)})) {
  state_->settings = settings;
  state_->observer = observer;
  state_->multi.reset(curl_multi_init());
  state_->share.reset(curl_share_init());
  if (!state_->multi || !state_->share) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  // One request at a time today; the multi handle keeps the connections between them.
  if (curl_share_setopt(state_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
      CURLSHE_OK) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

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
  failure.certificateVerifyResult = verifyResult;
  failure.stallLimit = settings.stallLimit;
  failure.bundlesSought = settings.bundlesSought;
  return failure;
}

// How one try of a request ended: its answer, or its failure and whether that may pass.
struct Attempt {
  std::optional<ServiceResponse> response;
  std::exception_ptr failure;
  bool passing = false;
  std::string whatFailed;
  std::optional<std::string> retryAfter;
};

// Returns whether a failed transfer may work a moment later: the name did not resolve, or
// the connection was refused, reset or closed before the whole answer came. A handshake
// that failed on the certificate will fail again.
bool isPassingTransfer(CURLcode code, long certificateVerifyResult) {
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
    return true;
  case CURLE_SSL_CONNECT_ERROR:
    return certificateVerifyResult == 0;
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
  return failedAttempt(
      thrown, isPassingTransfer(code, failure.certificateVerifyResult),
      code == CURLE_OPERATION_TIMEDOUT
          ? stallMessage(ExchangePhase::connecting, failure.origin, settings.stallLimit)
          : text);
}

Attempt answered(ServiceResponse response) {
  Attempt attempt;
  attempt.passing = isPassingAnswer(response);
  attempt.whatFailed = "HTTP " + std::to_string(response.status());
  const auto retryAfter = response.headers().find("retry-after");
  if (retryAfter != response.headers().end()) {
    attempt.retryAfter = retryAfter->second;
  }
  attempt.response.emplace(std::move(response));
  return attempt;
}

// Sends the request once, following redirects within its origin.
Attempt attemptOnce(HttpRequest& request, CURLM* multi, CURLSH* share, SocketSet& sockets,
                    const ConnectionSettings& settings, ProgressObserver* observer) {
  const ProgressEnd progressEnd(observer);
  const auto origin = originOf(request.url);
  auto url = request.url;
  for (int redirects = 0;; ++redirects) {
    if (request.body != nullptr) {
      request.body->rewind();
    }
    Transfer transfer(request, url, share, sockets, settings, observer);
    const auto code = runTransfer(multi, transfer);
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
    char* location = nullptr;
    if (!isFollowedRedirect(exchange.status) ||
        curl_easy_getinfo(transfer.easy(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return answered(ServiceResponse(exchange.status, std::move(exchange.headers),
                                      std::move(exchange.answer)));
    }
    const std::string target = location;
    // Credentials go nowhere but the configured origin.
    if (!origin || originOf(target) != origin) {
      throw StorageError("Not following the redirect to " + originText(target) +
                             ": it leads away from " + originText(origin),
                         std::nullopt, std::to_string(exchange.status));
    }
    if (redirects == redirectLimit) {
      throw TransportError("Maximum (" + std::to_string(redirectLimit) + ") redirects followed",
                           url);
    }
    url = target;
  }
}

} // namespace

ServiceResponse HttpClient::send(HttpRequest& request) {
  const int retries = request.retrying == Retrying::never ? 0 : state_->settings.retries;
  for (int tried = 1;; ++tried) {
    auto outcome = attemptOnce(request, state_->multi.get(), state_->share.get(), state_->sockets,
                               state_->settings, state_->observer);
    if (!outcome.passing || tried > retries) {
      if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
      }
      return std::move(*outcome.response);
    }
    const auto wait = retryWait(tried, outcome.retryAfter, retries_->clock);
    if (retries_->notices) {
      retries_->notices(retryNotice(request.subject, outcome.whatFailed, wait, tried, retries));
    }
    retries_->clock.sleep(wait);
  }
}

} // namespace dorvs
