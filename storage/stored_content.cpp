/*
 * Decides whether a stored object has the same bytes as a local file by setting its size and ETag
 * against digests of the file. A plain MD5 ETag settles the matter; a multipart one depends on the
 * part size, so compareWithFile picks the candidate sizes that give its number of parts and
 * digests the file for those alone. ResumableParts follows an upload's offsets to tell whether its
 * parts came out at the expected size.
 */
#include "storage/stored_content.hpp"

#include "common/ascii.hpp"
#include "common/hex.hpp"
#include "common/whole_number.hpp"
#include "files/file_digest.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {
namespace {

// The most parts an S3 multipart upload has.
constexpr std::uint64_t mostParts = 10000;
constexpr std::size_t md5Digits = 32;

// The two ETags a digest of the file can be compared with: a quoted MD5, or a quoted
// multipart ETag with its number of parts.
struct EtagForm {
  std::string hex; // in lower case
  std::optional<std::uint64_t> parts;
};

std::optional<EtagForm> formOf(const std::optional<std::string>& etag) {
  if (!etag || etag->size() < md5Digits + 2 || etag->front() != '"' || etag->back() != '"') {
    return std::nullopt; // absent, weak (W/"…") or not quoted
  }
  const std::string_view inner(etag->data() + 1, etag->size() - 2);
  const auto hex = inner.substr(0, md5Digits);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return hexDigitValue(c) >= 0; })) {
    return std::nullopt;
  }
  EtagForm form{asciiLowerCase(hex), std::nullopt};
  if (inner.size() == md5Digits) {
    return form;
  }
  // inner is longer than 32 characters here, as the exact length returned above, so substr starts
  // within it or at its end; for a tail of "-3" the count is "3".
  const auto count = inner.substr(md5Digits + 1);
  if (inner[md5Digits] != '-' || count.empty() || count.front() == '0') {
    return std::nullopt;
  }
  form.parts = wholeNumberOf(count, mostParts + 1, 5);
  if (!form.parts || *form.parts > mostParts) {
    return std::nullopt;
  }
  return form;
}

// Rounds up, and an empty file still makes one part: 11 MiB in parts of 5 MiB make 3.
std::uint64_t partsOf(std::uint64_t size, std::uint64_t partSize) {
  return size == 0 ? 1 : (size + partSize - 1) / partSize;
}

// Several part sizes can give the same count, so a mismatch settles nothing until the others are
// tried: 11 MiB make 2 parts at 6 MiB and at 8 MiB. With no digest of that count there is no
// verdict. form.parts must be set.
SameContent compareParts(const EtagForm& form, const ContentDigest& file) {
  bool compared = false;
  for (const auto& digest : file.multipart) {
    if (digest.parts != *form.parts) {
      continue;
    }
    if (digest.hex == form.hex) {
      return SameContent::same;
    }
    compared = true;
  }
  return compared ? SameContent::different : SameContent::unknown;
}

} // namespace

std::uint64_t resumablePartSize(std::uint64_t chunkSize) {
  if (chunkSize == 0 || chunkSize >= smallestPartSize) {
    return chunkSize;
  }
  // Rounds up to whole chunks: were the smallest part 5 MiB, chunks of 2 MiB would give parts of 6
  // MiB.
  return (smallestPartSize + chunkSize - 1) / chunkSize * chunkSize;
}

std::vector<std::uint64_t> comparedPartSizes(std::uint64_t chunkSize) {
  constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
  std::vector<std::uint64_t> sizes{resumablePartSize(chunkSize)};
  for (const auto size :
       {servicePartSize, 5 * mebibyte, 8 * mebibyte, 50 * mebibyte, 64 * mebibyte}) {
    // The size derived from chunkSize may equal a listed one, which is then kept once.
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
      sizes.push_back(size);
    }
  }
  return sizes;
}

SameContent compareContent(const StoredObject& stored, const ContentDigest& file) {
  if (stored.size != file.size) {
    return SameContent::different;
  }
  const auto form = formOf(stored.etag);
  if (!form) {
    return SameContent::unknown;
  }
  if (!form->parts) {
    return form->hex == file.md5 ? SameContent::same : SameContent::different;
  }
  return compareParts(*form, file);
}

SameContent compareWithFile(const FileSource& file, const StoredObject& stored,
                            std::uint64_t chunkSize) {
  if (stored.size != file.size()) {
    return SameContent::different;
  }
  const auto form = formOf(stored.etag);
  if (!form) {
    return SameContent::unknown;
  }
  // Only the part sizes that give the ETag's number of parts are worth a digest.
  std::vector<std::uint64_t> partSizes;
  if (form->parts) {
    for (const auto size : comparedPartSizes(chunkSize)) {
      if (partsOf(file.size(), size) == *form->parts) {
        partSizes.push_back(size);
      }
    }
    if (partSizes.empty()) {
      return SameContent::unknown; // read nothing for an ETag no candidate can give
    }
  }
  return compareContent(stored, contentDigestOf(file, partSizes));
}

ResumableParts::ResumableParts(std::uint64_t partSize, std::uint64_t fileSize)
    : partSize_(partSize), fileSize_(fileSize) {}

void ResumableParts::restart() {
  known_ = true;
  partStart_ = 0;
  lastEnd_ = 0;
}

void ResumableParts::forget() {
  known_ = false;
}

// A part closes at the first end that holds smallestPartSize or more, and must then be exactly
// partSize_; only the file's last part may be smaller. Were the smallest 5 MiB and partSize_ 6
// MiB, ends at 2, 4 and 6 MiB would keep known_ true, while an end at 5 MiB would close a short
// part and clear it. Once cleared, it stays so until restart.
void ResumableParts::noteEnd(std::uint64_t offset) {
  if (!known_ || offset == lastEnd_) {
    return;
  }
  if (offset < lastEnd_ || offset > fileSize_) {
    known_ = false; // bytes the service dropped, or never had: its parts are not these
    return;
  }
  lastEnd_ = offset;
  const auto held = offset - partStart_;
  if (offset == fileSize_) {
    known_ = held <= partSize_;
  } else if (held >= smallestPartSize) {
    known_ = held == partSize_;
    partStart_ = offset;
  }
}

} // namespace dorvs
