#pragma once

#include "http/curl_handles.hpp"
#include "http/http_client.hpp"
#include "http/socket_counters.hpp"
#include "http/stall_watch.hpp"
#include "http/try_class.hpp"

#include <array>
#include <curl/curl.h>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace dorvs {

// The sockets libcurl opened through a client and has not closed yet, and those of them known
// to carry HTTP/2 streams, which share the socket's counters. Each open socket has the number
// of its connection, counted from 1 in the order the client opened them, and, once a response
// came over it, the protocol it spoke ("HTTP/1.1", "HTTP/2").
struct SocketSet {
  std::set<curl_socket_t> open;
  std::set<curl_socket_t> multiplexed;
  std::map<curl_socket_t, std::uint64_t> numbers;
  std::map<curl_socket_t, std::string> protocols;
  std::uint64_t opened = 0;
};

// What one look at a transfer on its way finds: the body's bytes libcurl has sent, and the
// kernel's counters of its socket while libcurl has it open.
struct TransferSample {
  std::uint64_t bodySent = 0;
  std::optional<SocketCounters> counters;
};

// What one try of an exchange gathers from the moment its connection is ready: libcurl runs
// its PREREQFUNCTION again when it sends the request anew on another connection, and the
// try starts over from a fresh record.
struct TryRecord {
  explicit TryRecord(std::chrono::seconds stallLimit) : watch(stallLimit) {}

  StallWatch watch;
  Headers headers;
  std::string response;
  std::uint64_t headBytes = 0;
  int status = 0;
  // The number of the try's connection, and the protocol of its response once its status
  // line came: kept here, since libcurl may close the connection before the try ends.
  std::uint64_t connection = 0;
  std::string protocol;
  // The body's bytes libcurl took on this try, and, once it was about to send the request
  // again itself, which starts its own count over, how many it had taken.
  std::uint64_t bodyTaken = 0;
  std::uint64_t bodySentBeforeResend = 0;
  // The socket the request goes out on, and its acknowledged bytes when the request began.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::uint64_t acknowledgedAtStart = 0;
  // The request's bytes moving, as the watch counts them, summed look by look from the body's
  // bytes sent and the connection's bytes acknowledged, as they stood at the last look.
  std::uint64_t moved = 0;
  std::uint64_t bodySentSeen = 0;
  std::uint64_t acknowledgedSeen = 0;
  // The connection's bytes written, acknowledged or queued, once the whole body was sent:
  // the request's last byte is acknowledged when the peer has acknowledged as many.
  std::optional<std::uint64_t> wholeAt;
};

// How the transfer's own callbacks or deadlines stopped the exchange.
struct OwnFailure {
  std::exception_ptr error;
  std::string text; // the failure's own text, for the notice of a new try; may be empty
  OwnStop why = OwnStop::callbackFailed;
};

// One exchange as libcurl runs it, gathered and watched by the callbacks.
struct Exchange {
  using Clock = StallWatch::Clock;

  Exchange(HttpRequest& request, std::string target, std::chrono::seconds limit,
           ProgressObserver* watcher, SocketSet& open, int resendsAllowed)
      : body(request.body), responseBound(request.responseBound), url(std::move(target)),
        namedUrl(request.namedUrl.empty() ? url : request.namedUrl), stallLimit(limit),
        observer(watcher), sockets(open), freeResends(resendsAllowed), thisTry(limit) {}

  RequestBody* body;
  std::size_t responseBound;
  std::string url;
  std::string namedUrl; // the URL its errors name
  std::chrono::seconds stallLimit;
  ProgressObserver* observer;
  SocketSet& sockets;
  // The sockets this exchange opened: a resend of libcurl's own may go out on one of them.
  std::set<curl_socket_t> opened;
  // How often libcurl may still send the request again itself, and how often it did: each
  // of its resends is one of the request's free resends.
  int freeResends;
  int resends = 0;
  bool connectedOnce = false;
  // Whether HTTP/2 is offered: over TLS, with more than one job, not carried apart.
  bool http2Offered = false;
  // When the try was handed to libcurl, for the trace of its end.
  Clock::time_point launched = Clock::now();
  CURL* easy = nullptr; // the handle, once made
  TryRecord thisTry;
  // Once a callback or a deadline stopped the exchange: why, which ends it whatever libcurl
  // says.
  std::optional<OwnFailure> stopped;
};

// Adds the request's bytes moved since the last sample to what the try's watch counts. While
// the body is being sent over a multiplexed connection, the other streams move the
// connection's counters too: the request moves only as far as its own stream and the
// connection both move, so a stream whose flow-control window is held stalls.
void countMovedBytes(TryRecord& thisTry, const TransferSample& sample, std::uint64_t bodyLength,
                     bool multiplexed);

// Where a transfer runs: the client's multi handle, the share handle of its TLS sessions,
// and the set of the sockets it opened.
struct TransferPlace {
  CURLM* multi;
  CURLSH* share;
  SocketSet& sockets;
};

// Which connection a transfer may go out on: any that libcurl keeps or makes, or a new one.
enum class Connection { any, fresh };

// One request on an easy handle of its own, with the options every request shares, run in
// the multi handle from its making to its end; its callbacks gather the response into the
// exchange and keep its bounds.
class Transfer {
public:
  using Clock = StallWatch::Clock;

  // Sets up the handle for request to url and adds it to the place's multi handle; the
  // place must outlive the transfer. libcurl may send the request again itself, after the
  // connection died under it, up to freeResends times and only on a connection it opens
  // for this transfer; a body is never sent again by libcurl.
  Transfer(HttpRequest& request, const std::string& url, const TransferPlace& place,
           const ConnectionSettings& settings, ProgressObserver* observer,
           Connection connection = Connection::any, int freeResends = 0);
  // Takes the handle out of the multi handle, dropping the request if it has not ended.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }
  Exchange& exchange() { return exchange_; }
  const Exchange& exchange() const { return exchange_; }
  const std::array<char, CURL_ERROR_SIZE>& errorText() const { return errorText_; }

  // Returns what the transfer's socket and libcurl's counters say now; absent while the
  // connection is being made, which libcurl's own timeout watches.
  std::optional<TransferSample> sample() const;
  // Adds the request's bytes moved since the last sample to what the watch counts, as the
  // free countMovedBytes does.
  void countMovedBytes(const TransferSample& sample, bool multiplexed);
  // Starts the response's deadline once the whole request is out and acknowledged.
  void startResponseDeadlineOnceSent(const TransferSample& sample, Clock::time_point now);
  // Reports the body's bytes that the peer holds to the observer, if any.
  void reportProgress(const TransferSample& sample) const;
  // Returns the phase whose deadline has passed, if any.
  std::optional<ExchangePhase> passedDeadline(Clock::time_point now);
  // Ends the exchange with the failure of a stall in phase, a passing one.
  void failByStall(ExchangePhase phase);
  // Returns whether the whole body has gone out (always, for a request without one): libcurl
  // has sent every byte of it and, unless the connection is multiplexed, the socket holds
  // none of it unacknowledged.
  bool goneOutWhole(bool multiplexed) const;
  // Returns how many of the body's bytes libcurl has sent on this try.
  std::uint64_t bodySent() const;
  // Returns how many of the body's bytes the try sent, for its trace: also after libcurl,
  // about to send the request again itself, started its count over.
  std::uint64_t bodySentByTry() const;
  // Makes the close of the request's connection, which dropping it before its end brings
  // about over HTTP/1.1, a reset that discards what the socket still holds of it.
  void discardUnsent();
  // Returns the socket the request went out on; CURL_SOCKET_BAD before it has one.
  curl_socket_t socket() const { return exchange_.thisTry.socket; }
  // Returns how often libcurl sent the request again itself.
  int resends() const { return exchange_.resends; }
  // Returns the number of the try's connection in the order the client opened them; 0 when
  // the try never had one.
  std::uint64_t connectionNumber() const;
  // Returns the protocol the try spoke ("HTTP/1.1", "HTTP/2"), as its response, libcurl or
  // its connection's earlier responses tell; "HTTP/1.1" where HTTP/2 was not offered, and
  // empty where nothing tells.
  std::string protocol() const;

private:
  Exchange exchange_;
  CurlList headers_;
  std::array<char, CURL_ERROR_SIZE> errorText_{};
  CurlEasy easy_;
  CURLM* multi_;
};

// Returns the message of a response whose head passed its bound.
std::string headTooLarge(const std::string& url);

} // namespace dorvs
