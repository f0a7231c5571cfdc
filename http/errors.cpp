/*
 * Builds the texts of the HTTP layer's exceptions in their constructors, so what() is complete
 * once one is thrown. Hints travel beside the message, handed to HintedError.
 */
#include "http/errors.hpp"

#include <utility>

namespace dorvs {
namespace {

std::string transportText(const std::string& message, const std::optional<std::string>& uri) {
  std::string text = "Request failed: " + message;
  // Without a URL the text ends after the message; a URL that is present but empty still adds ",
  // uri=".
  if (uri) {
    text += ", uri=" + *uri;
  }
  return text;
}

} // namespace

SocketError::SocketError(const std::string& message) : std::runtime_error(message) {}

TlsError::TlsError(const std::string& message, std::optional<std::string> hint)
    : HintedError("Secure connection failed: " + message, std::move(hint)) {}

TransportError::TransportError(const std::string& message, const std::optional<std::string>& uri,
                               std::optional<std::string> hint)
    : HintedError(transportText(message, uri), std::move(hint)) {}

// Copies the cause's text into the message, so the SocketError need not outlive this error.
TransportError::TransportError(const SocketError& cause, const std::string& uri,
                               std::optional<std::string> hint)
    : HintedError("Connection failed with " + std::string(cause.what()) + ", uri=" + uri,
                  std::move(hint)) {}

RedirectRefusedError::RedirectRefusedError(int status, const std::string& targetOrigin,
                                           const std::string& origin)
    : std::runtime_error("Not following the redirect to " + targetOrigin + ": it leads away from " +
                         origin),
      status_(status) {}

} // namespace dorvs
