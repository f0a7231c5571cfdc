#pragma once

#include "storage/multipart.hpp"
#include "storage/progress.hpp"
#include "storage/response.hpp"
#include "storage/retry.hpp"
#include "storage/settings.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dorvs {

inline constexpr int redirectLimit = 5;
// The most an answer's body may hold once decoded; the service's answers are far smaller.
inline constexpr std::size_t answerLimit = 1024 * 1024;
// The most an answer's header lines, interim heads and trailers may hold together.
inline constexpr std::size_t answerHeadLimit = 256 * 1024;

// Whether a request that failed in a passing way may be sent again.
enum class Retrying { asSettingsAllow, never };

struct HttpRequest {
  std::string method; // "POST" or "PUT" with a body; "HEAD" without one
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  MultipartBody* body = nullptr; // none for HEAD
  std::string subject;           // what a notice of a new try names: the local path
  Retrying retrying = Retrying::asSettingsAllow;
};

// Takes a line for the error stream, such as the notice of a new try.
using NoticeSink = std::function<void(const std::string& line)>;

// One HTTP/1.1 client for the whole run. It owns the one multi handle of the run, through
// which every request goes on an easy handle of its own, so connections and TLS sessions
// are kept between requests while libcurl's count of silent resends stays per request.
// Certificates are always verified, every wait has the deadline of the settings, and an
// answer's head and body are bounded.
class HttpClient {
public:
  // Reports progress to observer, when given; it must outlive the client. Announces each
  // new try of a request to notices, and waits by clock.
  HttpClient(const ConnectionSettings& settings, ProgressObserver* observer,
             NoticeSink notices = {}, RetryClock clock = systemRetryClock());
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and reads its answer whole. Follows at most five redirects, and only
  // within the origin of the request's URL; a redirect elsewhere throws a StorageError.
  // A passing failure is tried again, from the body's first byte, as often as the settings'
  // retries allow. Throws TransportError, SocketError, TlsError or FileReadError.
  ServiceResponse send(HttpRequest& request);

private:
  struct State;
  struct Retries;

  std::unique_ptr<State> state_;
  std::unique_ptr<Retries> retries_;
};

} // namespace dorvs
