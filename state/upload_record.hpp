#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>

namespace dorvs {

// The longest Location a record keeps, and the largest chunk it names (64 MiB).
inline constexpr std::size_t maxRecordedLocationLength = 8192;
inline constexpr std::uint64_t maxRecordedChunkSize = std::uint64_t{64} << 20;

// What tells that a local file is the one an upload started with. Times are nanoseconds since
// the epoch.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An unfinished upload, as kept between runs. It never holds the API key or anything made
// from it.
struct UploadRecord {
  std::string location;   // the upload's URL, as the service gave it and the tool resolved it
  std::string origin;     // "scheme://host:port" of the base URL
  std::string objectName; // the object's name in the bucket
  bool upsert = false;    // the x-upsert every request of the upload carries
  std::uint64_t chunkSize = 0;
  FileIdentity file;
  bool operator==(const UploadRecord&) const = default;
};

// Returns the identity of a file from its device, inode, size, modification time and status
// change time, the times held at the bounds of nanoseconds for a time set past the year 2262.
FileIdentity fileIdentity(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                          const timespec& modified, const timespec& statusChanged);

// Returns the identity of the file that status describes.
FileIdentity identityOf(const struct stat& status);

// Writes the record as the JSON text of its file.
std::string recordText(const UploadRecord& record);

// Reads a record's JSON text; absent when the text is not JSON, lacks a field, has one of
// another type, or a value out of bounds.
std::optional<UploadRecord> recordFromText(std::string_view text);

} // namespace dorvs
