#pragma once

#include "common/line_output.hpp"
#include "common/progress.hpp"
#include "http/connection_settings.hpp"
#include "http/http_response.hpp"
#include "http/request_body.hpp"
#include "http/retry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorvs {

inline constexpr int redirectLimit = 5;
// The most a response's body may hold once decoded, unless its request allows more; the
// service's responses are far smaller.
inline constexpr std::size_t responseLimit = 1024 * 1024;
// The most a response's header lines, interim heads and trailers may hold together.
inline constexpr std::size_t responseHeadLimit = 256 * 1024;

// Whether a request that failed in a passing way may be sent again.
enum class Retrying { asSettingsAllow, never };

// Returns whether a response says that the server may take its request a moment later.
using PassingResponse = std::function<bool(const HttpResponse& response)>;

// What becomes of a request whose response was lost: over HTTP/2, the peer reset its stream
// with NO_ERROR, which it may do once it has responded, and libcurl drops that response. The
// request counts as failed in a passing way, or its target is asked about first (HEAD): when
// that finds it, the request ends with the target found.
enum class LostResponse { passing, askTarget };

// Which connections a request may go on. With one job, every request goes over one HTTP/1.1
// connection after another. With more, requests share one HTTP/2 connection as streams, and
// a stream sends no more per round trip than the server's window for it allows: a large body
// goes apart instead, over an HTTP/1.1 connection that no shared request uses, kept for the
// next large body.
enum class Carriage { shared, apart };

struct HttpRequest {
  // With a body, the method that carries it (POST, PUT, PATCH). Without one, HEAD asks for
  // no response body; any other (a POST with Content-Length: 0, DELETE) is sent as named.
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  RequestBody* body = nullptr; // none for HEAD, DELETE or an empty POST
  std::string subject;         // what a notice of a new try names: the local path
  // With Retrying::never, the request earns no new try: it is sent again only where the peer
  // never took it up, and, when it has no body, where its connection closed before any
  // response came. A body of such a request is its owner's to send again.
  Retrying retrying = Retrying::asSettingsAllow;
  // The rule for responses that may pass; without one, the status alone tells (isPassingStatus).
  PassingResponse passing;
  LostResponse lostResponse = LostResponse::passing;
  // How long the request waits before it is first sent, holding back this request alone.
  std::chrono::milliseconds startAfter{0};
  // What the request's errors name as its URL, when not url itself: the requests of a
  // resumable upload name the object they make, not the upload's own address.
  std::string namedUrl{};
  // The most its response's body may hold once decoded: a whole number of MiB.
  std::size_t responseBound = responseLimit;
  // Whether the request shares the connections of the others or goes apart (a large body).
  Carriage carriage = Carriage::shared;
};

// Names a request of a client from its start to its end.
using RequestId = std::uint64_t;

// How a request ended: its response, or the error that ended it, or, for a request whose
// response was lost, the response 200 to a HEAD of its target.
struct RequestEnd {
  std::optional<HttpResponse> response;
  std::exception_ptr failure;
  std::string whatFailed; // of a failed try, as a notice of a new try would name it
  bool targetFound = false;
  int tries = 0;        // that went out and ended, each counted once: free resends aside
  int requestsSent = 0; // every request that went out: each try, resend and redirect hop
};

// Takes the end of a request.
using RequestDone = std::function<void(RequestEnd end)>;

// The one HTTP client of a run. It owns the run's multi handle, through which every request
// goes on an easy handle of its own, so connections and TLS sessions are kept between
// requests while libcurl's count of silent resends stays per request. Requests started
// together run at once: over HTTP/2 streams of one connection when the settings allow more
// than one job and the service offers it, else over HTTP/1.1 connections; a request carried
// apart goes over HTTP/1.1 connections of its own multi handle, which shared requests never
// see. Certificates are
// always verified, every wait has the deadline of the settings, and a response's head and
// body are bounded.
class HttpClient {
public:
  // Reports progress to observer, when given; it must outlive the client. Announces each
  // new try of a request to notices, and waits by clock.
  HttpClient(const ConnectionSettings& settings, ProgressObserver* observer,
             NoticeSink notices = {}, RetryClock clock = systemRetryClock());
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Starts the request, which must stay in place until it ends, and returns its id. A later
  // call of runUntilOneEnds hands its end to done. Follows at most five redirects, and only
  // within the origin of the request's URL; a redirect elsewhere ends it with a
  // RedirectRefusedError. A passing failure is tried again, from the body's first byte, as
  // often as the settings' retries allow, after a wait that holds back this request alone;
  // notices announce each new try and, when retries were allowed, the last try's failure.
  // A try that the peer never took up (over HTTP/2, a stream reset or refused by GOAWAY
  // before any byte of the body or of the response moved), or whose connection closed before
  // any byte of the response, kept or new, is sent again at once on a new connection, up to
  // five times over the request, libcurl's own resends counted, with no retry spent; libcurl
  // never sends a body again itself. Other failures are TransportError, SocketError,
  // TlsError or what the body's read threw.
  RequestId start(HttpRequest& request, RequestDone done);
  // Runs the requests started until at least one has ended and been handed to its done;
  // returns at once when none is left.
  void runUntilOneEnds();
  // Runs the requests started until at least one has ended and been handed to its done, or
  // until descriptor is readable (or at its end), whichever comes first; returns whether
  // descriptor is readable. Returns at once, with false, when no request is left.
  bool runUntilOneEndsOrReadable(int descriptor);
  // Returns how many requests have started and not been handed to their done.
  std::size_t inFlight() const;
  // Ends the request at once, without calling its done, if its body has not gone out whole
  // (Transfer::goneOutWhole) or it waits to be tried again, so that nothing is stored for it;
  // returns whether it was ended. A request whose body has gone out whole runs on to its
  // response, and is never tried again.
  bool dropIfUnsent(RequestId id);
  // Ends the request at once, without calling its done, however far it has come, even if it
  // has ended and its done is still to be called; nothing happens for a request whose done
  // has been called.
  void drop(RequestId id);
  // Ends every request at once, without calling their done.
  void dropAll();
  // Returns the rule for new tries that the client follows, for others to follow too.
  const RetryPolicy& retryPolicy() const;

private:
  struct State;

  std::unique_ptr<State> state_;
};

} // namespace dorvs
