#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace dorvs {

// The service responded with a status outside 200 to 299, or redirected a request away from
// its origin.
class StorageError : public std::runtime_error {
public:
  StorageError(std::string message, std::optional<std::string> error, std::string statusCode);

  // Returns the service's message, or the text the response gave in its place.
  const std::string& message() const { return message_; }
  // Returns the service's error word, absent when the response had none.
  const std::optional<std::string>& error() const { return error_; }
  // Returns the status the service named, or the response's own status in digits. The loop
  // does not read it; it stays as the record of the service's own code for callers.
  const std::string& statusCode() const { return statusCode_; }

private:
  std::string message_;
  std::optional<std::string> error_;
  std::string statusCode_;
};

// What the service was seen holding at the end of a resumable upload, other than the bytes.
enum class HeldAtEnd {
  otherBytes, // another size, or an MD5 ETag of other bytes
  nothing,    // no object at all
};

// The object stored at the end of a resumable upload is not the bytes that were sent.
class StoredBytesError : public std::runtime_error {
public:
  explicit StoredBytesError(const std::string& path, HeldAtEnd held = HeldAtEnd::otherBytes)
      : std::runtime_error(held == HeldAtEnd::nothing
                               ? "The service holds no object for " + path +
                                     " after its upload ended"
                               : "The service holds other bytes than were sent for " + path) {}
};

// A resumable upload the service keeps responding in a way that cannot lead on: an offset
// beyond the file or falling back, an upload lost again, an end check that tells nothing.
class UploadFailedError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A decoded JSON value is not of the kind its reader requires.
class TypeMismatchError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A path whose dot segments lead out of the bucket; refused before anything is read or sent.
class OutsideBucketError : public std::runtime_error {
public:
  explicit OutsideBucketError(const std::string& path);
};

} // namespace dorvs
