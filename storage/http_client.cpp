#include "storage/http_client.hpp"

#include "storage/answer_head.hpp"
#include "storage/curl_handles.hpp"
#include "storage/errors.hpp"
#include "storage/origin.hpp"
#include "storage/stall_watch.hpp"
#include "storage/transfer_failure.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

namespace dorvs {
namespace {

using Clock = StallWatch::Clock;

// Large writes keep the number of TLS records and callbacks low for big files; the file's
// bytes are read from the disk straight into this buffer of libcurl's.
constexpr long uploadBufferSize = 512 * 1024;

// One exchange as libcurl runs it, gathered and watched by the callbacks.
struct Exchange {
  Exchange(HttpRequest& request, std::string target, std::chrono::seconds stallLimit,
           ProgressObserver* watcher)
      : body(request.body), url(std::move(target)), watch(stallLimit), observer(watcher) {}

  MultipartBody& body;
  std::string url;
  StallWatch watch;
  ProgressObserver* observer;
  Headers headers;
  std::string answer;
  std::uint64_t headerBytes = 0;
  int status = 0;
  std::exception_ptr failure;
};

// Ends the exchange with the failure a dropped connection gives, saying why.
void failConnection(Exchange& exchange, const std::string& why) {
  exchange.failure = std::make_exception_ptr(TransportError(SocketError(why), exchange.url));
}

void takeHeaderLine(Exchange& exchange, std::string_view line) {
  exchange.headerBytes += line.size();
  if (line.starts_with("HTTP/")) {
    exchange.headers.clear();
    exchange.status = statusOfLine(line);
  } else if (isHeadEnd(line)) {
    if (exchange.status >= 200 || exchange.status < 100) { // an interim answer's head is not it
      exchange.watch.headArrived();
    }
  } else {
    addHeader(exchange.headers, line);
  }
}

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    takeHeaderLine(exchange, std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    exchange.failure = std::current_exception();
    return 0;
  }
}

extern "C" size_t onAnswerBytes(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    if (size * count > answerLimit - exchange.answer.size()) {
      failConnection(exchange, "The answer from " + originText(exchange.url) +
                                   " is too large: its body passed the limit of 1 MiB");
      return 0;
    }
    exchange.answer.append(data, size * count);
    return size * count;
  } catch (...) {
    exchange.failure = std::current_exception();
    return 0;
  }
}

// Hands libcurl the next bytes of the body. A file that cannot be read whole, or that
// changed, aborts the transfer before the body's end, so that the peer never gets a
// complete body; returning 0 instead would leave it waiting for the rest.
extern "C" size_t onRequestBytes(char* buffer, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    return exchange.body.read(buffer, size * count);
  } catch (...) {
    exchange.failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// The connection is ready (new or kept) and the request is about to go out.
extern "C" int onConnected(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->watch.startSending(Clock::now());
  return CURL_PREREQFUNC_OK;
}

void reportProgress(const Exchange& exchange, std::uint64_t bodySent) {
  if (exchange.observer == nullptr) {
    return;
  }
  const auto& file = exchange.body.file();
  const auto fileStart = exchange.body.fileOffset();
  const auto fileSent = bodySent > fileStart ? std::min(bodySent - fileStart, file.size()) : 0;
  exchange.observer->requestProgress({file.path(), fileSent, file.size()});
}

// Called by libcurl several times a second while bytes move, and about once a second
// while nothing does: keeps the deadlines and reports progress.
extern "C" int onTransferInfo(void* user, curl_off_t, curl_off_t received, curl_off_t,
                              curl_off_t sent) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    const auto now = Clock::now();
    const auto bodySent = static_cast<std::uint64_t>(sent);
    if (bodySent >= exchange.body.contentLength()) {
      exchange.watch.finishSending(now);
    }
    const auto moved = bodySent + static_cast<std::uint64_t>(received) + exchange.headerBytes;
    if (const auto stalled = exchange.watch.check(now, moved)) {
      failConnection(exchange,
                     stallMessage(*stalled, originText(exchange.url), exchange.watch.limit()));
      return 1;
    }
    reportProgress(exchange, bodySent);
    return 0;
  } catch (...) {
    exchange.failure = std::current_exception();
    return 1;
  }
}

void require(CURLcode code) {
  if (code != CURLE_OK) {
    throw TransportError(curl_easy_strerror(code), std::nullopt);
  }
}

CurlList headerList(const HttpRequest& request) {
  CurlList list;
  auto append = [&list](const std::string& line) {
    auto* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      throw std::bad_alloc();
    }
    list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    append(name + ": " + value);
  }
  append("content-type: " + request.body.contentType());
  // The body follows the head at once: no wait for "100 Continue", no Accept header.
  append("Expect:");
  append("Accept:");
  return list;
}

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

struct HttpClient::State {
  CurlEasy easy;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  ConnectionSettings settings;
  ProgressObserver* observer = nullptr;
};

HttpClient::HttpClient(const ConnectionSettings& settings, ProgressObserver* observer)
    : state_(std::make_unique<State>()) {
  state_->settings = settings;
  state_->observer = observer;
  state_->easy.reset(curl_easy_init());
  if (!state_->easy) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  auto* easy = state_->easy.get();
  require(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state_->errorText.data()));
  require(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  require(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http"));
  require(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  require(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  require(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // A proxy's answer to CONNECT is not the service's answer.
  require(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize));
  require(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  require(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                           static_cast<long>(settings.stallLimit.count())));
  require(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  require(curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRequestBytes));
  require(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
  require(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onAnswerBytes));
  require(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onTransferInfo));
  require(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected));
  if (settings.proxy == ProxyUse::never) {
    require(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  }
  if (settings.trust.caFile) {
    require(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.trust.caFile->c_str()));
  }
  if (settings.trust.caDirectory) {
    require(curl_easy_setopt(easy, CURLOPT_CAPATH, settings.trust.caDirectory->c_str()));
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
  failure.proxyName = settings.proxyName; // never named for a service reached directly
  failure.proxyAnswer = connectCode;
  failure.certificateVerifyResult = verifyResult;
  failure.stallLimit = settings.stallLimit;
  failure.bundlesSought = settings.bundlesSought;
  return failure;
}

// Sends the request once to url and reads the whole answer.
Exchange sendOnce(CURL* easy, std::array<char, CURL_ERROR_SIZE>& errorText,
                  const ConnectionSettings& settings, ProgressObserver* observer,
                  HttpRequest& request, const std::string& url) {
  Exchange exchange(request, url, settings.stallLimit, observer);
  const auto headers = headerList(request);
  errorText[0] = '\0';
  require(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
  require(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.contentLength())));
  require(curl_easy_setopt(easy, CURLOPT_READDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange));
  const auto code = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (exchange.failure) {
    std::rethrow_exception(exchange.failure);
  }
  if (code != CURLE_OK) {
    throwTransferFailure(failureOf(easy, code, errorText.data(), exchange, settings));
  }
  return exchange;
}

} // namespace

ServiceResponse HttpClient::send(HttpRequest& request) {
  const ProgressEnd progressEnd(state_->observer);
  const auto origin = originOf(request.url);
  auto url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto exchange = sendOnce(state_->easy.get(), state_->errorText, state_->settings,
                             state_->observer, request, url);
    auto target = std::optional<std::string>();
    if (isFollowedRedirect(exchange.status)) {
      char* location = nullptr;
      if (curl_easy_getinfo(state_->easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
          location != nullptr) {
        target = location;
      }
    }
    // Credentials go nowhere but the configured origin: a redirect elsewhere is the answer.
    if (!target || !origin || originOf(*target) != origin) {
      return ServiceResponse(exchange.status, std::move(exchange.headers),
                             std::move(exchange.answer));
    }
    if (redirects == redirectLimit) {
      throw TransportError("Maximum (" + std::to_string(redirectLimit) + ") redirects followed",
                           url);
    }
    url = std::move(*target);
    request.body.rewind();
  }
}

} // namespace dorvs
