#pragma once

#include "common/diagnostic.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace dorvs {

// A socket failed: connecting, looking up the host, sending or receiving.
// Its what() is its text form, the message itself.
class SocketError : public std::runtime_error {
public:
  explicit SocketError(const std::string& message);
};

// The TLS handshake failed, or the peer's certificate was refused.
// Its what() is "Secure connection failed: {message}".
class TlsError : public HintedError {
public:
  explicit TlsError(const std::string& message, std::optional<std::string> hint = std::nullopt);
};

// The HTTP exchange failed before its response's head arrived, or broke the protocol.
// Its what() is its text form, in words a user reads:
//   with a cause: "Connection failed with {cause text form}, uri={uri}"
//   otherwise:    "Request failed: {message}" and ", uri={uri}" when the URL is known.
class TransportError : public HintedError {
public:
  TransportError(const std::string& message, const std::optional<std::string>& uri,
                 std::optional<std::string> hint = std::nullopt);
  TransportError(const SocketError& cause, const std::string& uri,
                 std::optional<std::string> hint = std::nullopt);
};

// A response redirected the request away from the origin of its URL, where the request's
// credentials may not go. Its what() is
// "Not following the redirect to {target origin}: it leads away from {origin}".
class RedirectRefusedError : public std::runtime_error {
public:
  RedirectRefusedError(int status, const std::string& targetOrigin, const std::string& origin);

  // Returns the status of the response that redirected.
  int status() const { return status_; }

private:
  int status_;
};

} // namespace dorvs
