#include "storage/errors.hpp"

#include <utility>

namespace dorvs {

StorageError::StorageError(std::string message, std::optional<std::string> error,
                           std::string statusCode)
    : std::runtime_error(message), message_(std::move(message)), error_(std::move(error)),
      statusCode_(std::move(statusCode)) {}

SocketError::SocketError(const std::string& message)
    : std::runtime_error("SocketError: " + message) {}

TlsError::TlsError(const std::string& message, std::optional<std::string> hint)
    : HintedError("TlsError: " + message, std::move(hint)) {}

namespace {

std::string transportText(const std::string& message, const std::optional<std::string>& uri) {
  std::string text = "TransportError: " + message;
  if (uri) {
    text += ", uri=" + *uri;
  }
  return text;
}

} // namespace

TransportError::TransportError(const std::string& message, const std::optional<std::string>& uri,
                               std::optional<std::string> hint)
    : HintedError(transportText(message, uri), std::move(hint)) {}

TransportError::TransportError(const SocketError& cause, const std::string& uri,
                               std::optional<std::string> hint)
    : HintedError("TransportError with " + std::string(cause.what()) + ", uri=" + uri,
                  std::move(hint)) {}

FileReadError::FileReadError(std::string path, std::string reason)
    : std::runtime_error("Cannot read " + path + ": " + reason), reason_(std::move(reason)) {}

OutsideBucketError::OutsideBucketError(const std::string& path)
    : std::runtime_error("Refused " + path + ": the path leads out of the bucket dorv") {}

std::string diagnosticText(const std::exception& error) {
  const auto* hinted = dynamic_cast<const HintedError*>(&error);
  if (hinted == nullptr || !hinted->hint()) {
    return error.what();
  }
  return *hinted->hint() + " (" + error.what() + ")";
}

} // namespace dorvs
