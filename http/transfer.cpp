#include "http/transfer.hpp"

#include "http/errors.hpp"
#include "http/origin.hpp"
#include "http/response_head.hpp"
#include "http/transfer_failure.hpp"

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
void failConnection(Exchange& exchange, const std::string& why, OwnStop stop) {
  exchange.stopped = OwnFailure{
      std::make_exception_ptr(TransportError(SocketError(why), exchange.namedUrl)), why, stop};
}

// Ends the exchange with what a callback threw.
void failByThrow(Exchange& exchange) {
  exchange.stopped = OwnFailure{std::current_exception(), {}, OwnStop::callbackFailed};
}

} // namespace

std::string headTooLarge(const std::string& url) {
  return "The answer from " + originText(url) +
         " is too large: its head passed the limit of 256 KiB";
}

namespace {

// Returns the kernel's counters of the exchange's socket, while libcurl has it open.
std::optional<SocketCounters> socketCounters(const Exchange& exchange) {
  const auto socket = exchange.thisTry.socket;
  if (socket == CURL_SOCKET_BAD || exchange.sockets.open.count(socket) == 0) {
    return std::nullopt;
  }
  return readSocketCounters(socket);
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

// Starts the response's deadline if the whole request is out and acknowledged: every byte of
// the body sent, and every byte the connection had written by then acknowledged.
void startResponseDeadlineIfSent(Exchange& exchange, std::uint64_t bodySent,
                                 const std::optional<SocketCounters>& counters,
                                 Clock::time_point now) {
  auto& thisTry = exchange.thisTry;
  if (bodySent < bodyLength(exchange)) {
    return;
  }
  if (counters && !thisTry.wholeAt) {
    thisTry.wholeAt = counters->bytesAcknowledged + counters->bytesQueued;
  }
  if (!counters || counters->bytesAcknowledged >= *thisTry.wholeAt) {
    thisTry.watch.finishSending(now);
  }
}

void takeHeaderLine(Exchange& exchange, std::string_view line) {
  auto& thisTry = exchange.thisTry;
  if (line.starts_with("HTTP/")) {
    thisTry.headers.clear();
    thisTry.status = statusOfLine(line);
    if (line.starts_with("HTTP/2") && thisTry.socket != CURL_SOCKET_BAD) {
      exchange.sockets.multiplexed.insert(thisTry.socket);
    }
    thisTry.protocol = line.starts_with("HTTP/2") ? "HTTP/2" : "HTTP/1.1";
    if (thisTry.socket != CURL_SOCKET_BAD) {
      exchange.sockets.protocols[thisTry.socket] = thisTry.protocol;
    }
    if (thisTry.status >= 200) { // an interim response's head is not it
      const auto now = Clock::now();
      // The request may have ended since the last look: that started the deadline first.
      startResponseDeadlineIfSent(exchange, bodySentOf(exchange), socketCounters(exchange), now);
      thisTry.watch.responseStarted(now);
    }
  } else if (isHeadEnd(line)) {
    if (thisTry.status >= 200 || thisTry.status < 100) {
      thisTry.watch.headArrived();
    }
  } else {
    addHeader(thisTry.headers, line);
  }
}

// Takes every line of every head and of the trailers, all of them within one bound:
// returning 0 stops libcurl, which keeps a copy of each line itself.
extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    const auto length = size * count;
    if (length > responseHeadLimit - exchange.thisTry.headBytes) {
      failConnection(exchange, headTooLarge(exchange.url), OwnStop::responseBound);
      return 0;
    }
    exchange.thisTry.headBytes += length;
    takeHeaderLine(exchange, std::string_view(data, length));
    return length;
  } catch (...) {
    failByThrow(exchange);
    return 0;
  }
}

extern "C" size_t onResponseBytes(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    if (size * count > exchange.responseBound - exchange.thisTry.response.size()) {
      failConnection(exchange,
                     "The answer from " + originText(exchange.url) +
                         " is too large: its body passed the limit of " +
                         std::to_string(exchange.responseBound / (1024 * 1024)) + " MiB",
                     OwnStop::responseBound);
      return 0;
    }
    exchange.thisTry.response.append(data, size * count);
    return size * count;
  } catch (...) {
    failByThrow(exchange);
    return 0;
  }
}

// Hands libcurl the next bytes of the body. A file that cannot be read whole, or that
// changed, aborts the transfer before the body's end, so that the peer never gets a
// complete body; returning 0 instead would leave it waiting for the rest.
extern "C" size_t onRequestBytes(char* buffer, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    const auto taken = exchange.body->read(buffer, size * count);
    exchange.thisTry.bodyTaken += taken;
    return taken;
  } catch (...) {
    failByThrow(exchange);
    return CURL_READFUNC_ABORT;
  }
}

// Refuses to take the body back to its first byte: libcurl asks so to send the request
// again itself, after its connection died, possibly on another kept connection. The try
// ends there instead, and the client sends it again on a new connection, counted.
extern "C" int onSeek(void*, curl_off_t, int) {
  return CURL_SEEKFUNC_CANTSEEK;
}

// Ends the exchange where libcurl would send the request again itself: the client sends it
// on a new connection, or ends it, as the request's life says.
void holdResendBack(Exchange& exchange) {
  // libcurl has started its count of the body's bytes sent over: the bytes it took are
  // what went out on the connection that died.
  exchange.thisTry.bodySentBeforeResend = exchange.thisTry.bodyTaken;
  const std::string what(connectionClosedBeforeResponse);
  exchange.stopped =
      OwnFailure{std::make_exception_ptr(TransportError(SocketError(what), exchange.namedUrl)),
                 what, OwnStop::resendHeldBack};
}

// Opens a socket for the exchange. One that libcurl opens to send the request again itself,
// after its connection died, is refused when the resend is held back: a body is never sent
// again by libcurl, which could not take it back to its first byte anyway.
extern "C" curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.connectedOnce && (exchange.body != nullptr || exchange.freeResends == 0)) {
    holdResendBack(exchange);
    return CURL_SOCKET_BAD;
  }
  const auto fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) {
    try {
      exchange.sockets.open.insert(fd);
      exchange.sockets.numbers[fd] = ++exchange.sockets.opened;
      exchange.opened.insert(fd);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Returns whether libcurl may send the request again itself on the socket: on a connection
// it made for this exchange, with a free resend left. Anywhere else the resend is held back.
bool mayResendOn(Exchange& exchange, curl_socket_t socket) {
  if (exchange.freeResends == 0 || exchange.opened.count(socket) == 0) {
    holdResendBack(exchange);
    return false;
  }
  --exchange.freeResends;
  ++exchange.resends;
  return true;
}

extern "C" int onCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = *static_cast<SocketSet*>(user);
  sockets.open.erase(fd);
  sockets.multiplexed.erase(fd);
  sockets.numbers.erase(fd);
  sockets.protocols.erase(fd);
  return ::close(fd);
}

// Returns the socket among the open ones whose local port libcurl names.
curl_socket_t socketAtPort(const SocketSet& sockets, int localPortNumber) {
  for (const auto fd : sockets.open) {
    if (localPort(fd) == localPortNumber) {
      return fd;
    }
  }
  return CURL_SOCKET_BAD;
}

// The connection is ready (new or kept) and the request is about to go out: starts the try
// over, finds its socket, and starts the deadlines. When libcurl sends the request again
// itself, the resend is counted, or held back.
extern "C" int onConnected(void* user, char*, char*, int, int localPortNumber) {
  auto& exchange = *static_cast<Exchange*>(user);
  const auto socket = socketAtPort(exchange.sockets, localPortNumber);
  if (exchange.connectedOnce && !mayResendOn(exchange, socket)) {
    return CURL_PREREQFUNC_ABORT;
  }
  exchange.connectedOnce = true;
  exchange.thisTry = TryRecord(exchange.stallLimit);
  auto& thisTry = exchange.thisTry;
  thisTry.socket = socket;
  if (const auto number = exchange.sockets.numbers.find(socket);
      number != exchange.sockets.numbers.end()) {
    thisTry.connection = number->second;
  }
  if (thisTry.socket != CURL_SOCKET_BAD) {
    if (const auto counters = readSocketCounters(thisTry.socket)) {
      thisTry.acknowledgedAtStart = counters->bytesAcknowledged;
    }
  }
  thisTry.watch.startSending(Clock::now());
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

// One request at a time goes over HTTP/1.1, and so does a request carried apart. With more in
// flight, HTTP/2 is offered by ALPN, and a request waits for a connection being made to learn
// whether it can share it.
void applyHttpVersion(CURL* easy, int jobs, Carriage carriage) {
  if (jobs <= 1 || carriage == Carriage::apart) {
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

// Hands the exchange to the callbacks that gather and bound it, and the socket set to those
// that open and close the sockets.
void applyCallbacks(CURL* easy, Exchange& exchange, SocketSet& sockets) {
  require(curl_easy_setopt(easy, CURLOPT_READDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
  require(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onResponseBytes));
  require(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected));
  require(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket));
  require(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket));
  require(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets));
}

} // namespace

Transfer::Transfer(HttpRequest& request, const std::string& url, const TransferPlace& place,
                   const ConnectionSettings& settings, ProgressObserver* observer,
                   Connection connection, int freeResends)
    : exchange_(request, url, settings.stallLimit, observer, place.sockets, freeResends),
      headers_(headerList(request)), easy_(curl_easy_init()), multi_(place.multi) {
  if (!easy_) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  auto* easy = easy_.get();
  exchange_.easy = easy;
  require(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_.data()));
  require(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  require(curl_easy_setopt(easy, CURLOPT_SHARE, place.share));
  require(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, connection == Connection::fresh ? 1L : 0L));
  require(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http"));
  applyHttpVersion(easy, settings.jobs, request.carriage);
  exchange_.http2Offered = settings.jobs > 1 && request.carriage != Carriage::apart &&
                           exchange_.url.starts_with("https:");
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  require(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  require(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // A proxy's response to CONNECT is not the service's response.
  require(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                           static_cast<long>(settings.stallLimit.count())));
  require(curl_easy_setopt(easy, CURLOPT_URL, exchange_.url.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get()));
  applyMethod(easy, request);
  applyCallbacks(easy, exchange_, place.sockets);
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

std::uint64_t Transfer::bodySentByTry() const {
  return std::max(bodySent(), exchange_.thisTry.bodySentBeforeResend);
}

bool Transfer::goneOutWhole(bool multiplexed) const {
  if (exchange_.body == nullptr) {
    return true;
  }
  if (exchange_.thisTry.watch.phase() == ExchangePhase::connecting ||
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

std::uint64_t Transfer::connectionNumber() const {
  return exchange_.thisTry.connection;
}

std::string Transfer::protocol() const {
  if (!exchange_.thisTry.protocol.empty()) {
    return exchange_.thisTry.protocol;
  }
  long version = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_2_0) {
    return "HTTP/2";
  }
  if (version == CURL_HTTP_VERSION_1_1) {
    return "HTTP/1.1";
  }
  // An earlier response on the same connection, while it is open.
  const auto& sockets = exchange_.sockets;
  const auto socket = exchange_.thisTry.socket;
  if (sockets.multiplexed.count(socket) != 0) {
    return "HTTP/2";
  }
  if (const auto known = sockets.protocols.find(socket); known != sockets.protocols.end()) {
    return known->second;
  }
  return exchange_.http2Offered ? std::string() : std::string("HTTP/1.1");
}

void Transfer::discardUnsent() {
  const auto socket = exchange_.thisTry.socket;
  if (socket != CURL_SOCKET_BAD && exchange_.sockets.open.count(socket) != 0) {
    discardOnClose(socket);
  }
}

std::optional<TransferSample> Transfer::sample() const {
  const auto sent = bodySent();
  if (exchange_.thisTry.watch.phase() == ExchangePhase::connecting) {
    return std::nullopt;
  }
  return TransferSample{sent, socketCounters(exchange_)};
}

void countMovedBytes(TryRecord& thisTry, const TransferSample& sample, std::uint64_t bodyLength,
                     bool multiplexed) {
  // Without the kernel's counters, the bytes sent are the best measure there is.
  const auto bodySent = sample.bodySent;
  const auto acknowledged =
      sample.counters ? sample.counters->bytesAcknowledged - thisTry.acknowledgedAtStart : bodySent;
  const auto ownGrowth = bodySent - std::min(bodySent, thisTry.bodySentSeen);
  const auto connectionGrowth = acknowledged - std::min(acknowledged, thisTry.acknowledgedSeen);
  const bool streamSending = multiplexed && thisTry.bodySentSeen < bodyLength;
  thisTry.moved += streamSending ? std::min(ownGrowth, connectionGrowth) : connectionGrowth;
  thisTry.bodySentSeen = bodySent;
  thisTry.acknowledgedSeen = acknowledged;
}

void Transfer::countMovedBytes(const TransferSample& sample, bool multiplexed) {
  dorvs::countMovedBytes(exchange_.thisTry, sample, bodyLength(exchange_), multiplexed);
}

void Transfer::startResponseDeadlineOnceSent(const TransferSample& sample, Clock::time_point now) {
  startResponseDeadlineIfSent(exchange_, sample.bodySent, sample.counters, now);
}

void Transfer::reportProgress(const TransferSample& sample) const {
  if (exchange_.observer == nullptr || exchange_.body == nullptr) {
    return;
  }
  const auto queued = sample.counters ? sample.counters->bytesQueued : 0;
  const auto held = sample.bodySent > queued ? sample.bodySent - queued : 0;
  exchange_.observer->requestProgress(exchange_.body->progressAt(held));
}

std::optional<ExchangePhase> Transfer::passedDeadline(Clock::time_point now) {
  return exchange_.thisTry.watch.check(now, exchange_.thisTry.moved);
}

void Transfer::failByStall(ExchangePhase phase) {
  const auto& watch = exchange_.thisTry.watch;
  failConnection(
      exchange_,
      stallMessage(phase, originText(exchange_.url), watch.limit(), watch.responseClock()),
      OwnStop::deadline);
}

} // namespace dorvs
