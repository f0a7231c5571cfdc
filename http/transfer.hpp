#pragma once

#include "http/curl_handles.hpp"
#include "http/http_client.hpp"
#include "http/socket_counters.hpp"
#include "http/stall_watch.hpp"

#include <array>
#include <curl/curl.h>
#include <exception>
#include <optional>
#include <set>
#include <string>

namespace dorvs {

// The sockets libcurl opened through a client and has not closed yet, and those of them known
// to carry HTTP/2 streams, which share the socket's counters.
struct SocketSet {
  std::set<curl_socket_t> open;
  std::set<curl_socket_t> multiplexed;
};

// One exchange as libcurl runs it, gathered and watched by the callbacks.
struct Exchange {
  using Clock = StallWatch::Clock;

  Exchange(HttpRequest& request, std::string target, std::chrono::seconds stallLimit,
           ProgressObserver* watcher, SocketSet& open)
      : body(request.body), resendable(request.retrying != Retrying::never), url(std::move(target)),
        watch(stallLimit), observer(watcher), sockets(open) {}

  RequestBody* body;
  bool resendable; // whether libcurl may send the body again on a new connection
  std::string url;
  StallWatch watch;
  ProgressObserver* observer;
  SocketSet& sockets;
  CURL* easy = nullptr; // the handle, once made
  Headers headers;
  std::string answer;
  std::uint64_t headBytes = 0;
  int status = 0;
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
  std::exception_ptr failure;
  std::string failureText; // the failure's own text, for the notice of a new try
  bool stalled = false;    // a deadline passed, which may not happen on the next try
};

// Where a transfer runs: the client's multi handle, the share handle of its TLS sessions,
// and the set of the sockets it opened.
struct TransferPlace {
  CURLM* multi;
  CURLSH* share;
  SocketSet& sockets;
};

// One request on an easy handle of its own, with the options every request shares, run in
// the multi handle from its making to its end; its callbacks gather the answer into the
// exchange and keep its bounds.
class Transfer {
public:
  using Clock = StallWatch::Clock;

  // Sets up the handle for request to url and adds it to the place's multi handle; the
  // place must outlive the transfer.
  Transfer(HttpRequest& request, const std::string& url, const TransferPlace& place,
           const ConnectionSettings& settings, ProgressObserver* observer);
  // Takes the handle out of the multi handle, dropping the request if it has not ended.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }
  Exchange& exchange() { return exchange_; }
  const Exchange& exchange() const { return exchange_; }
  const std::array<char, CURL_ERROR_SIZE>& errorText() const { return errorText_; }

  // Looks at the socket and the deadlines; when one has passed, ends the exchange with its
  // failure and returns true. Over a multiplexed connection, the request's bytes move only
  // as far as both its own stream and the connection move.
  bool stalled(Clock::time_point now, bool multiplexed);
  // Returns whether the whole body has gone out (always, for a request without one): libcurl
  // has sent every byte of it and, unless the connection is multiplexed, the socket holds
  // none of it unacknowledged.
  bool goneOutWhole(bool multiplexed) const;
  // Returns how many of the body's bytes libcurl has sent on this try.
  std::uint64_t bodySent() const;
  // Makes the close of the request's connection, which dropping it before its end brings
  // about over HTTP/1.1, a reset that discards what the socket still holds of it.
  void discardUnsent();
  // Returns the socket the request went out on; CURL_SOCKET_BAD before it has one.
  curl_socket_t socket() const { return exchange_.socket; }

private:
  std::optional<ExchangePhase> look(Clock::time_point now, bool multiplexed);
  void reportProgress(std::uint64_t bodyAcknowledged);

  Exchange exchange_;
  CurlList headers_;
  std::array<char, CURL_ERROR_SIZE> errorText_{};
  CurlEasy easy_;
  CURLM* multi_;
};

// Returns the message of an answer whose head passed its bound.
std::string headTooLarge(const std::string& url);

} // namespace dorvs
