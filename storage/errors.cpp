#include "storage/errors.hpp"

#include <utility>

namespace dorvs {

StorageError::StorageError(std::string message, std::optional<std::string> error,
                           std::string statusCode)
    : std::runtime_error(message), message_(std::move(message)), error_(std::move(error)),
      statusCode_(std::move(statusCode)) {}

SocketError::SocketError(const std::string& message)
    : std::runtime_error("SocketError: " + message), message_(message) {}

TlsError::TlsError(const std::string& message) : std::runtime_error("TlsError: " + message) {}

namespace {

std::string transportText(const std::string& message, const std::optional<std::string>& uri) {
  std::string text = "TransportError: " + message;
  if (uri) {
    text += ", uri=" + *uri;
  }
  return text;
}

} // namespace

TransportError::TransportError(std::string message, std::optional<std::string> uri)
    : std::runtime_error(transportText(message, uri)), message_(std::move(message)),
      uri_(std::move(uri)) {}

TransportError::TransportError(SocketError cause, std::string uri)
    : std::runtime_error("TransportError with " + std::string(cause.what()) + ", uri=" + uri),
      message_(cause.message()), uri_(std::move(uri)), cause_(std::move(cause)) {}

FileReadError::FileReadError(std::string path, std::string reason)
    : std::runtime_error("Cannot read " + path + ": " + reason), path_(std::move(path)),
      reason_(std::move(reason)) {}

OutsideBucketError::OutsideBucketError(const std::string& path)
    : std::runtime_error("Refused " + path + ": the path leads out of the bucket dorv") {}

} // namespace dorvs
