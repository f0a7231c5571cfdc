#pragma once

#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "storage/bucket_requests.hpp"

#include <cstdint>
#include <vector>

namespace dorvs {

// What a stored object's size and ETag tell of a file's bytes.
enum class SameContent {
  same,      // the same size, and an ETag that the file's digest gives
  different, // another size, or an ETag that the file's digest would give and does not
  unknown,   // an ETag that tells nothing this client can compute: weak, absent, another form
};

// The part size of the service's own multipart uploads, for a form over that size.
inline constexpr std::uint64_t servicePartSize = std::uint64_t{16} << 20;
// The smallest part S3 takes but for the last: a shorter PATCH is held and joined to the next.
inline constexpr std::uint64_t smallestPartSize = std::uint64_t{5} << 20;

// Returns the part size the service stores a resumable upload in when its PATCHes end at the
// edges of chunks of chunkSize: the chunk, or as many chunks as first reach 5 MiB.
std::uint64_t resumablePartSize(std::uint64_t chunkSize);

// Returns the part sizes whose multipart ETags "{md5}-{N}" are compared: the resumable
// upload's (resumablePartSize), the service's 16 MiB, and the 5, 8, 50 and 64 MiB that
// other clients of S3 use.
std::vector<std::uint64_t> comparedPartSizes(std::uint64_t chunkSize);

// Returns what stored tells of the bytes whose digests file holds. Sizes that differ tell
// different. A quoted MD5 of 32 hex digits, of either letter case, is compared with the file's
// MD5. A multipart ETag "{32 hex}-{N}" is compared with each of file's multipart digests of N
// parts: a match is the same, none that match of those is different, and none of N parts
// unknown. Any other ETag, weak, or none is unknown.
SameContent compareContent(const StoredObject& stored, const ContentDigest& file);

// Returns what stored tells of the file's bytes, with the part sizes of comparedPartSizes:
// reads the file once, and only when the sizes agree and its ETag is one that a digest of the
// file can be compared with. Throws FileReadError when the file cannot be read or changed.
SameContent compareWithFile(const FileSource& file, const StoredObject& stored,
                            std::uint64_t chunkSize);

// Where the service cuts a resumable upload into parts: at the end of each PATCH that brings
// what it holds since the last part to 5 MiB or more, and at the file's end. Told where the
// upload's PATCHes ended, it tells whether those parts are all of one part size (but the
// last), so that the multipart digest of that size is the one the service's ETag names.
class ResumableParts {
public:
  // Knows nothing of the parts until an upload starts afresh.
  ResumableParts(std::uint64_t partSize, std::uint64_t fileSize);

  // Starts over for an upload that holds nothing yet.
  void restart();
  // Gives up knowing the parts: the upload holds bytes whose PATCHes are unknown.
  void forget();
  // Notes an offset the service told of the upload: where the PATCH before it ended.
  void noteEnd(std::uint64_t offset);
  // Returns whether every part ends at a multiple of the part size, or at the file's end.
  bool onEdges() const { return known_; }

private:
  std::uint64_t partSize_;
  std::uint64_t fileSize_;
  bool known_ = false;
  std::uint64_t partStart_ = 0; // where the part being held began
  std::uint64_t lastEnd_ = 0;
};

} // namespace dorvs
