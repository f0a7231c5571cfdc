#pragma once

#include "storage/multipart.hpp"
#include "storage/progress.hpp"
#include "storage/response.hpp"
#include "storage/settings.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dorvs {

inline constexpr int redirectLimit = 5;
// The most an answer's body may hold once decoded; the service's answers are far smaller.
inline constexpr std::size_t answerLimit = 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  MultipartBody& body;
};

// One HTTP/1.1 client for the whole run: one libcurl handle, so the connection and the
// TLS session are kept between requests. Certificates are always verified, every wait has
// the deadline of the settings, and an answer's body is bounded.
class HttpClient {
public:
  // Reports progress to observer, when given; it must outlive the client.
  HttpClient(const ConnectionSettings& settings, ProgressObserver* observer);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request once and reads its answer whole. Follows at most five redirects,
  // and only within the origin of the request's URL; an answer that redirects elsewhere
  // is returned as it is. Throws TransportError, SocketError, TlsError or FileReadError.
  ServiceResponse send(HttpRequest& request);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace dorvs
