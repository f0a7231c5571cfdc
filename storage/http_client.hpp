#pragma once

#include "storage/multipart.hpp"
#include "storage/response.hpp"
#include "storage/settings.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dorvs {

inline constexpr int redirectLimit = 5;

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  MultipartBody& body;
};

// One HTTP/1.1 client for the whole run: one libcurl handle, so the connection and the
// TLS session are kept between requests. Certificates are always verified.
class HttpClient {
public:
  explicit HttpClient(TrustAnchors trust);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request once and reads its answer whole. Follows at most five redirects,
  // and only within the origin of the request's URL; an answer that redirects elsewhere
  // is returned as it is. Throws TransportError, SocketError or TlsError.
  ServiceResponse send(HttpRequest& request);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace dorvs
