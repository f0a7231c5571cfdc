#pragma once

#include "http/http_response.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorvs {

// The version of the resumable protocol every request names (Tus-Resumable).
inline constexpr std::string_view tusVersion = "1.0.0";

// The longest Location of an upload that is followed.
inline constexpr std::size_t maxLocationLength = 8192;

// The service gave an upload a Location that is not a URL, or one on another origin than
// the base URL's: the key would go there with the upload's next request.
class LocationRefusedError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What creating a resumable upload tells the service of the object.
struct UploadMetadata {
  std::string bucketName;
  std::string objectName;
  std::string contentType;
  std::string cacheControl;
};

// Which of its two conflicts a 409 response to a resumable upload's request reports.
enum class UploadConflict {
  offset,       // the request's Upload-Offset is not the upload's
  objectExists, // the object exists, and the upload was made without upsert
  other,
};

// Returns bytes in standard base64 (RFC 4648 §4), with padding.
std::string base64(std::string_view bytes);

// Returns the Upload-Metadata value: "bucketName {b64},objectName {b64},contentType {b64},
// cacheControl {b64}".
std::string uploadMetadataValue(const UploadMetadata& metadata);

// Reads an Upload-Offset or Upload-Length value: digits only, at most 2^63 - 1; absent for
// anything else.
std::optional<std::uint64_t> byteCountOf(std::string_view value);

// Resolves the Location of an upload against the URL that created it (RFC 3986 §5.2).
// Throws LocationRefusedError when it is empty, longer than maxLocationLength, holds other
// than visible ASCII, or resolves to another scheme, host or port than creationUrl's.
std::string resolveLocation(std::string_view location, const std::string& creationUrl);

// The location an earlier run's record keeps, checked before the key goes to it.
struct RecordedLocation {
  std::string url;     // resolved, when it may be used
  std::string refusal; // why it may not, such as where it leads; empty when it may
};

// Checks the location a record keeps: it may be used when it resolves, against uploadsUrl,
// to a URL of uploadsUrl's scheme, host and port, as a creation's Location must.
RecordedLocation checkRecordedLocation(std::string_view location, const std::string& uploadsUrl);

// Returns where a PATCH from offset ends: at the next multiple of chunkSize above offset, or
// at size when that comes first. chunkSize must not be 0.
std::uint64_t chunkEnd(std::uint64_t offset, std::uint64_t size, std::uint64_t chunkSize);

// Tells which conflict the body of a 409 response names.
UploadConflict uploadConflictOf(std::string_view body);

// Returns the Upload-Offset a response carries; absent when it has none that is a byte count.
std::optional<std::uint64_t> uploadOffsetOf(const Headers& headers);

} // namespace dorvs
