#pragma once

#include "common/format_error.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace dorvs {

// The service answered with a status outside 200 to 299.
class StorageError : public std::runtime_error {
public:
  StorageError(std::string message, std::optional<std::string> error, std::string statusCode);

  // Returns the service's message, or the text the answer gave in its place.
  const std::string& message() const { return message_; }
  // Returns the service's error word, absent when the answer had none.
  const std::optional<std::string>& error() const { return error_; }
  // Returns the status the service named, or the answer's own status in digits. The loop
  // does not read it; it stays as the record of the service's own code for callers.
  const std::string& statusCode() const { return statusCode_; }

private:
  std::string message_;
  std::optional<std::string> error_;
  std::string statusCode_;
};

// A decoded JSON value is not of the kind its reader requires.
class TypeMismatchError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A socket failed: connecting, looking up the host, sending or receiving.
// Its what() is its text form: "SocketError: {message}".
class SocketError : public std::runtime_error {
public:
  explicit SocketError(const std::string& message);
};

// A failure of the connection that may know what the user can do about it.
class HintedError : public std::runtime_error {
public:
  HintedError(const std::string& text, std::optional<std::string> hint)
      : std::runtime_error(text), hint_(std::move(hint)) {}

  // Returns what the user may do next, when the cause is known well enough to say.
  const std::optional<std::string>& hint() const { return hint_; }

private:
  std::optional<std::string> hint_;
};

// The TLS handshake failed, or the peer's certificate was refused.
class TlsError : public HintedError {
public:
  explicit TlsError(const std::string& message, std::optional<std::string> hint = std::nullopt);
};

// The HTTP exchange failed before its answer's head arrived, or broke the protocol.
// Its what() is its text form:
//   with a cause: "TransportError with {cause text form}, uri={uri}"
//   otherwise:    "TransportError: {message}" and ", uri={uri}" when the URL is known.
class TransportError : public HintedError {
public:
  TransportError(const std::string& message, const std::optional<std::string>& uri,
                 std::optional<std::string> hint = std::nullopt);
  TransportError(const SocketError& cause, const std::string& uri,
                 std::optional<std::string> hint = std::nullopt);
};

// The local file of a request cannot be opened or read.
class FileReadError : public std::runtime_error {
public:
  FileReadError(std::string path, std::string reason);

  // Returns the operating system's reason, or what else kept the file from being sent.
  const std::string& reason() const { return reason_; }

private:
  std::string reason_;
};

// A path whose dot segments lead out of the bucket; refused before anything is read or sent.
class OutsideBucketError : public std::runtime_error {
public:
  explicit OutsideBucketError(const std::string& path);
};

// A setting of the tool is missing or malformed. The message names the setting and
// never holds the API key.
class SettingsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Returns the diagnostic of a failure that ends the run: its text form, led by what to do
// next when the failure knows it.
std::string diagnosticText(const std::exception& error);

} // namespace dorvs
