#include "http/transfer.hpp"

#include "http/answer_head.hpp"
#include "http/errors.hpp"
#include "http/origin.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace dorvs {
namespace {

using Clock = StallWatch::Clock;

// Large writes keep the number of TLS records and callbacks low for big files; the file's
// bytes are read from the disk straight into this buffer of libcurl's.
constexpr long uploadBufferSize = 512 * 1024;

// Ends the exchange with the failure a dropped connection gives, saying why.
void failConnection(Exchange& exchange, const std::string& why) {
  exchange.failure = std::make_exception_ptr(TransportError(SocketError(why), exchange.url));
  exchange.failureText = why;
}

} // namespace

std::string headTooLarge(const std::string& url) {
  return "The answer from " + originText(url) +
         " is too large: its head passed the limit of 256 KiB";
}

namespace {

// Returns the kernel's counters of the exchange's socket, while libcurl has it open.
std::optional<SocketCounters> socketCounters(const Exchange& exchange) {
  if (exchange.socket == CURL_SOCKET_BAD || exchange.sockets.open.count(exchange.socket) == 0) {
    return std::nullopt;
  }
  return readSocketCounters(exchange.socket);
}

std::uint64_t bodyLength(const Exchange& exchange) {
  return exchange.body ? exchange.body->contentLength() : 0;
}

// Returns how many of the body's bytes libcurl has sent: over HTTP/2, no further than the
// stream's flow-control window lets them go.
std::uint64_t bodySentOf(const Exchange& exchange) {
  curl_off_t sent = 0;
  if (exchange.easy == nullptr ||
      curl_easy_getinfo(exchange.easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0));
}

// Starts the answer's deadline if the whole request is out and acknowledged: every byte of
// the body sent, and every byte the connection had written by then acknowledged.
void noteRequestEnd(Exchange& exchange, const std::optional<SocketCounters>& counters,
                    Clock::time_point now) {
  if (bodySentOf(exchange) < bodyLength(exchange)) {
    return;
  }
  if (counters && !exchange.wholeAt) {
    exchange.wholeAt = counters->bytesAcknowledged + counters->bytesQueued;
  }
  if (!counters || counters->bytesAcknowledged >= *exchange.wholeAt) {
    exchange.watch.finishSending(now);
  }
}

// Adds the bytes moved since the last look. While the body is being sent over a multiplexed
// connection, the other streams move the connection's counters too: the request moves as far
// as its own stream and the connection both move.
void noteMoved(Exchange& exchange, std::uint64_t bodySent, std::uint64_t acknowledged,
               bool multiplexed) {
  const auto ownGrowth = bodySent - std::min(bodySent, exchange.bodySentSeen);
  const auto connectionGrowth = acknowledged - std::min(acknowledged, exchange.acknowledgedSeen);
  const bool streamSending = multiplexed && exchange.bodySentSeen < bodyLength(exchange);
  exchange.moved += streamSending ? std::min(ownGrowth, connectionGrowth) : connectionGrowth;
  exchange.bodySentSeen = bodySent;
  exchange.acknowledgedSeen = acknowledged;
}

void takeHeaderLine(Exchange& exchange, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    exchange.headers.clear();
    exchange.status = statusOfLine(line);
    if (line.starts_with("HTTP/2") && exchange.socket != CURL_SOCKET_BAD) {
      exchange.sockets.multiplexed.insert(exchange.socket);
    }
    if (exchange.status >= 200) { // an interim answer's head is not it
      const auto now = Clock::now();
      // The request may have ended since the last look: that started the deadline first.
      noteRequestEnd(exchange, socketCounters(exchange), now);
      exchange.watch.answerStarted(now);
    }
  } else if (isHeadEnd(line)) {
    if (exchange.status >= 200 || exchange.status < 100) {
      exchange.watch.headArrived();
    }
  } else {
    addHeader(exchange.headers, line);
  }
}

// Takes every line of every head and of the trailers, all of them within one bound:
// returning 0 stops libcurl, which keeps a copy of each line itself.
extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    const auto length = size * count;
    if (length > answerHeadLimit - exchange.headBytes) {
      failConnection(exchange, headTooLarge(exchange.url));
      return 0;
    }
    exchange.headBytes += length;
    takeHeaderLine(exchange, std::string_view(data, length));
    return length;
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
    return exchange.body->read(buffer, size * count);
  } catch (...) {
    exchange.failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Takes the body back to its first byte, for a request that libcurl sends again on a new
// connection because the kept one was closed while idle. Nothing else can be asked for, and
// a request that is never sent again refuses, so that its try ends there.
extern "C" int onSeek(void* user, curl_off_t offset, int origin) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET || !exchange.resendable) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  exchange.body->rewind();
  return CURL_SEEKFUNC_OK;
}

extern "C" curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) {
    try {
      static_cast<SocketSet*>(user)->open.insert(fd);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

extern "C" int onCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = *static_cast<SocketSet*>(user);
  sockets.open.erase(fd);
  sockets.multiplexed.erase(fd);
  return ::close(fd);
}

// The connection is ready (new or kept) and the request is about to go out: finds its
// socket among the open ones by the local port libcurl names, and starts the deadlines.
extern "C" int onConnected(void* user, char*, char*, int, int localPortNumber) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.socket = CURL_SOCKET_BAD;
  exchange.acknowledgedAtStart = 0;
  exchange.moved = 0;
  exchange.bodySentSeen = 0;
  exchange.acknowledgedSeen = 0;
  exchange.wholeAt.reset();
  for (const auto fd : exchange.sockets.open) {
    if (localPort(fd) == localPortNumber) {
      exchange.socket = fd;
      if (const auto counters = readSocketCounters(fd)) {
        exchange.acknowledgedAtStart = counters->bytesAcknowledged;
      }
      break;
    }
  }
  exchange.headers.clear();
  exchange.answer.clear();
  exchange.status = 0;
  exchange.headBytes = 0;
  exchange.watch.startSending(Clock::now());
  return CURL_PREREQFUNC_OK;
}

void require(CURLcode code) {
  if (code != CURLE_OK) {
    throw TransportError(curl_easy_strerror(code), std::nullopt);
  }
}

void require(CURLMcode code) {
  if (code != CURLM_OK) {
    throw TransportError(curl_multi_strerror(code), std::nullopt);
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
  if (request.body != nullptr) {
    append("content-type: " + request.body->contentType());
  } else if (request.method != "HEAD") {
    append("Content-Type:"); // libcurl's own for an empty POST says nothing true
  }
  // The body follows the head at once: no wait for "100 Continue", no Accept header.
  append("Expect:");
  append("Accept:");
  return list;
}

// Where libcurl finds the certificate authorities, and the proxy decided with the settings:
// libcurl reads no proxy variable of its own, and the proxy's user part never reaches the
// text of its errors.
void applyProxyAndTrust(CURL* easy, const ConnectionSettings& settings) {
  require(curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy ? settings.proxy->url.c_str() : ""));
  require(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));
  if (settings.proxy && !settings.proxy->user.empty()) {
    require(curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, settings.proxy->user.c_str()));
    require(curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, settings.proxy->password.c_str()));
  }
  if (settings.trust.caFile) {
    require(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.trust.caFile->c_str()));
  }
  if (settings.trust.caDirectory) {
    require(curl_easy_setopt(easy, CURLOPT_CAPATH, settings.trust.caDirectory->c_str()));
  }
}

// One request at a time goes over HTTP/1.1. With more in flight, HTTP/2 is offered by ALPN,
// and a request waits for a connection being made to learn whether it can share it.
void applyHttpVersion(CURL* easy, int jobs) {
  if (jobs <= 1) {
    require(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
    return;
  }
  require(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS));
  require(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L));
}

// Sets the method: libcurl keeps a HEAD's "no body" into the next use of a handle, so every
// request names its own. A request without a body other than HEAD goes as an empty POST
// under its own name, so that it carries Content-Length: 0.
void applyMethod(CURL* easy, const HttpRequest& request) {
  if (request.body == nullptr && request.method == "HEAD") {
    require(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    return;
  }
  if (request.body == nullptr) {
    require(curl_easy_setopt(easy, CURLOPT_NOBODY, 0L));
    require(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    require(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    require(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    require(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
    return;
  }
  require(curl_easy_setopt(easy, CURLOPT_NOBODY, 0L));
  require(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  require(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->contentLength())));
  require(curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize));
  require(curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRequestBytes));
  require(curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek));
}

} // namespace

Transfer::Transfer(HttpRequest& request, const std::string& url, const TransferPlace& place,
                   const ConnectionSettings& settings, ProgressObserver* observer)
    : exchange_(request, url, settings.stallLimit, observer, place.sockets),
      headers_(headerList(request)), easy_(curl_easy_init()), multi_(place.multi) {
  if (!easy_) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  auto* easy = easy_.get();
  exchange_.easy = easy;
  require(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_.data()));
  require(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  require(curl_easy_setopt(easy, CURLOPT_SHARE, place.share));
  require(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http"));
  applyHttpVersion(easy, settings.jobs);
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  require(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  require(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // A proxy's answer to CONNECT is not the service's answer.
  require(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                           static_cast<long>(settings.stallLimit.count())));
  require(curl_easy_setopt(easy, CURLOPT_URL, exchange_.url.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get()));
  applyMethod(easy, request);
  require(curl_easy_setopt(easy, CURLOPT_READDATA, &exchange_));
  require(curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange_));
  require(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
  require(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange_));
  require(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onAnswerBytes));
  require(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange_));
  require(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected));
  require(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange_));
  require(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket));
  require(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &place.sockets));
  require(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket));
  require(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &place.sockets));
  applyProxyAndTrust(easy, settings);
  require(curl_multi_add_handle(multi_, easy));
}

Transfer::~Transfer() {
  // Taken out before its end, the request is dropped: its HTTP/2 stream is reset, or its
  // HTTP/1.1 connection closed.
  curl_multi_remove_handle(multi_, easy_.get());
}

std::uint64_t Transfer::bodySent() const {
  return bodySentOf(exchange_);
}

bool Transfer::goneOutWhole(bool multiplexed) const {
  if (exchange_.body == nullptr) {
    return true;
  }
  if (exchange_.watch.phase() == ExchangePhase::connecting ||
      bodySent() < exchange_.body->contentLength()) {
    return false;
  }
  // Over HTTP/1.1 the socket's queue is the request's own, and what is on the wire of it
  // reaches the peer: a peer that delays its acknowledgements may hold the whole body
  // already. Over HTTP/2 the queue holds other streams' bytes too, and a reset of the stream
  // follows its last byte wherever that byte stands.
  const auto counters = multiplexed ? std::nullopt : socketCounters(exchange_);
  return !counters || counters->bytesUnsent == 0;
}

void Transfer::discardUnsent() {
  if (exchange_.socket != CURL_SOCKET_BAD && exchange_.sockets.open.count(exchange_.socket) != 0) {
    discardOnClose(exchange_.socket);
  }
}

std::optional<ExchangePhase> Transfer::look(Clock::time_point now, bool multiplexed) {
  const auto sent = bodySent();
  auto& watch = exchange_.watch;
  if (watch.phase() == ExchangePhase::connecting) {
    return std::nullopt;
  }
  const auto counters = socketCounters(exchange_);
  // Without the kernel's counters, the bytes sent are the best measure there is.
  const auto queued = counters ? counters->bytesQueued : 0;
  const auto acknowledged =
      counters ? counters->bytesAcknowledged - exchange_.acknowledgedAtStart : sent;
  noteMoved(exchange_, sent, acknowledged, multiplexed);
  noteRequestEnd(exchange_, counters, now);
  reportProgress(sent > queued ? sent - queued : 0);
  return watch.check(now, exchange_.moved);
}

void Transfer::reportProgress(std::uint64_t bodyAcknowledged) {
  if (exchange_.observer == nullptr || exchange_.body == nullptr) {
    return;
  }
  exchange_.observer->requestProgress(exchange_.body->progressAt(bodyAcknowledged));
}

bool Transfer::stalled(Clock::time_point now, bool multiplexed) {
  const auto phase = look(now, multiplexed);
  if (!phase) {
    return false;
  }
  failConnection(exchange_, stallMessage(*phase, originText(exchange_.url), exchange_.watch.limit(),
                                         exchange_.watch.answerClock()));
  exchange_.stalled = true;
  return true;
}

} // namespace dorvs
