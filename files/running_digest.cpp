/*
 * Computes the MD5 of a growing run of bytes and, in the same pass, a multipart digest for each
 * part size. File bytes come in through catchUpFrom, which passes them to add; add drops what is
 * already hashed and hands the rest to hashFresh, which cuts them where parts end and closes each
 * part as it fills. All of this relies on hashed_ being the exact number of bytes that context_
 * has taken. Results are read from copies of the contexts, so hashing can go on afterwards.
 */
#include "files/running_digest.hpp"

#include "common/hex.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace dorvs {
namespace {

// The size of the one buffer that catching up reads the file through.
constexpr std::size_t pieceSize = 256 * 1024;

using Md5 = std::array<unsigned char, 16>;

void require(int result) {
  if (result != 1) {
    throw std::runtime_error("The MD5 digest cannot be computed");
  }
}

// The caller owns the returned pointer and must put it in a Context, since nothing else frees it.
evp_md_ctx_st* startedMd5() {
  auto* context = EVP_MD_CTX_new();
  if (context == nullptr) {
    throw std::bad_alloc();
  }
  if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("The MD5 digest cannot be computed");
  }
  return context;
}

// Returns the MD5 of what context has taken so far, leaving it as it is.
Md5 md5So(evp_md_ctx_st* context) {
  // Finalizing a context ends it for further updates, so a copy is finalized and the running one
  // can still take bytes.
  const std::unique_ptr<evp_md_ctx_st, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!copy) {
    throw std::bad_alloc();
  }
  require(EVP_MD_CTX_copy_ex(copy.get(), context));
  Md5 digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(copy.get(), digest.data(), &length));
  return digest;
}

void update(evp_md_ctx_st* context, const void* bytes, std::size_t count) {
  require(EVP_DigestUpdate(context, bytes, count));
}

} // namespace

void RunningDigest::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

RunningDigest::RunningDigest(const std::vector<std::uint64_t>& partSizes) : context_(startedMd5()) {
  for (const auto size : partSizes) {
    // With a size of zero bytesToNextEdge would return 0, and hashFresh would loop without moving
    // on.
    if (size == 0) {
      throw std::invalid_argument("A part of a multipart digest holds at least one byte");
    }
    if (std::none_of(parts_.begin(), parts_.end(),
                     [size](const Parts& parts) { return parts.partSize == size; })) {
      parts_.push_back({size, 0, 0, Context(startedMd5()), Context(startedMd5())});
    }
  }
}

RunningDigest::~RunningDigest() = default;
RunningDigest::RunningDigest(RunningDigest&&) noexcept = default;
RunningDigest& RunningDigest::operator=(RunningDigest&&) noexcept = default;

void RunningDigest::add(std::uint64_t offset, const char* bytes, std::size_t count) {
  if (offset > hashed_) {
    throw std::logic_error("The MD5 would miss the bytes from " + std::to_string(hashed_) + " to " +
                           std::to_string(offset));
  }
  // With hashed_ at 100, offset 60 and count 70, already is 40: the first 40 bytes are skipped, 30
  // are hashed and hashed_ becomes 130.
  const auto already = hashed_ - offset;
  if (already >= count) {
    return;
  }
  hashFresh(bytes + already, count - static_cast<std::size_t>(already));
}

// Hashes bytes that follow hashed(), in pieces that end where a part of some size ends.
void RunningDigest::hashFresh(const char* bytes, std::size_t count) {
  while (count > 0) {
    // For part sizes 5 and 8, 12 new bytes go in as pieces of 5, 3, 2 and 2, ending at 5, 8, 10
    // and 12.
    const auto piece = bytesToNextEdge(count);
    update(context_.get(), bytes, piece);
    for (auto& parts : parts_) {
      // The piece that completes a first part belongs to context_ alone, so finished may only
      // change after this loop, in closeFinishedParts.
      if (parts.finished > 0) {
        update(parts.part.get(), bytes, piece);
        parts.inPart += piece;
      }
    }
    hashed_ += piece;
    closeFinishedParts();
    bytes += piece;
    count -= piece;
  }
}

// Returns how many of the next count bytes lie before the nearest end of a part.
std::size_t RunningDigest::bytesToNextEdge(std::size_t count) const {
  std::uint64_t piece = count;
  for (const auto& parts : parts_) {
    // This is above zero, because a part that became full was closed right after the piece that
    // filled it.
    const auto left =
        parts.finished == 0 ? parts.partSize - hashed_ : parts.partSize - parts.inPart;
    piece = std::min(piece, left);
  }
  return static_cast<std::size_t>(piece);
}

void RunningDigest::closeFinishedParts() {
  for (auto& parts : parts_) {
    if (parts.finished == 0 && hashed_ == parts.partSize) {
      const auto first = md5So(context_.get()); // the first part is all the bytes so far
      update(parts.ofParts.get(), first.data(), first.size());
      parts.finished = 1;
    } else if (parts.finished > 0 && parts.inPart == parts.partSize) {
      const auto last = md5So(parts.part.get());
      update(parts.ofParts.get(), last.data(), last.size());
      ++parts.finished;
      parts.inPart = 0;
      // md5So left the closed part's bytes in the old context, so the next part needs a new one.
      parts.part.reset(startedMd5());
    }
  }
}

void RunningDigest::catchUpFrom(const FileSource& file, std::uint64_t offset) {
  // Checked before the early return, so an offset past the end throws even when that many bytes
  // are already hashed.
  if (offset > file.size()) {
    throw std::logic_error("The MD5 cannot catch up past the end of " + file.path());
  }
  if (offset <= hashed_) {
    return;
  }
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, offset - hashed_)));
  while (hashed_ < offset) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset - hashed_));
    file.readExactly(hashed_, buffer.data(), count);
    add(hashed_, buffer.data(), count);
  }
  // A digest of bytes that changed under the reader would name content that never existed.
  file.checkUnchanged();
}

std::string RunningDigest::hex() const {
  const auto whole = md5So(context_.get());
  return hexOf(whole.data(), whole.size(), HexLetters::lower);
}

ContentDigest RunningDigest::digest() const {
  const auto whole = md5So(context_.get());
  ContentDigest digest{hashed_, hexOf(whole.data(), whole.size(), HexLetters::lower), {}};
  for (const auto& parts : parts_) {
    // The open last part goes into a copy, because later bytes may still lengthen it and change
    // its MD5.
    const Context ofParts(startedMd5());
    require(EVP_MD_CTX_copy_ex(ofParts.get(), parts.ofParts.get()));
    // With part size 5, 12 bytes make two finished parts and 2 bytes over, so count ends at 3; 10
    // bytes leave inPart at 0 and count at 2.
    auto count = parts.finished;
    if (parts.finished == 0) {
      update(ofParts.get(), whole.data(), whole.size()); // one part: every byte so far
      count = 1;
    } else if (parts.inPart > 0) {
      const auto last = md5So(parts.part.get());
      update(ofParts.get(), last.data(), last.size());
      ++count;
    }
    const auto ofAll = md5So(ofParts.get());
    digest.multipart.push_back(
        {parts.partSize, count, hexOf(ofAll.data(), ofAll.size(), HexLetters::lower)});
  }
  return digest;
}

} // namespace dorvs
