#pragma once

#include "storage/http_client.hpp"
#include "storage/multipart.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvs {

inline constexpr std::string_view bucketId = "dorv";
inline constexpr std::string_view clientInfo = "dorvs/0.0.1";
// Files larger than this are asked about (HEAD) before their bytes are sent.
inline constexpr std::uint64_t askFirstAbove = 8 * 1024 * 1024;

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
