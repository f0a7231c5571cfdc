#pragma once

#include "storage/http_client.hpp"
#include "storage/multipart.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

inline constexpr std::string_view bucketId = "dorv";
inline constexpr std::string_view clientInfo = "dorvs/0.0.1";
// Files larger than this are asked about (HEAD) before their bytes are sent.
inline constexpr std::uint64_t askFirstAbove = 8 * 1024 * 1024;

// What the service tells of a stored object when asked with HEAD.
struct StoredObject {
  std::optional<std::uint64_t> size; // its Content-Length, when a number
  std::optional<std::string> etag;
};

// The client of the bucket dorv. Setting it up sends nothing.
class BucketClient {
public:
  // Makes the client from settings already checked (readClientSettings). Progress goes to
  // observer, when given; it must outlive the client. Notices of new tries go to notices.
  explicit BucketClient(const ClientSettings& settings, ProgressObserver* observer = nullptr,
                        NoticeSink notices = {}, RetryClock clock = systemRetryClock());

  // Returns whether the local file path is larger than 8 MiB and its object is already
  // stored, asking the service with HEAD; sends nothing for a smaller file. Any answer but
  // 200, and any failure of the HEAD itself, counts as not stored.
  bool largeObjectExists(const std::string& path);
  // Asks the service about the object path with HEAD; absent unless it answers 200. A
  // failure of the HEAD itself counts as no answer: the upload that follows meets it again.
  std::optional<StoredObject> storedObject(const std::string& path);
  // Returns whether the local file path holds the stored object's bytes: the same size, and
  // an ETag that is the quoted MD5 of the file. Reads the file only when the sizes agree.
  static bool holdsSameContent(const std::string& path, const StoredObject& stored);
  // Creates the object path from the local file path (POST); returns the stored key.
  std::string uploadObject(const std::string& path);
  // Replaces the object path with the local file path (PUT); returns the stored key.
  std::string updateObject(const std::string& path);
  // Opens the file, sends one request with the given method, streaming the file's bytes,
  // and returns the answer's "Key".
  std::string sendFileRequest(std::string_view method, const std::string& path);

private:
  std::string storageUrl_;
  std::string apiKey_;
  HttpClient http_;
  BoundarySource boundaries_;
};

} // namespace dorvs
