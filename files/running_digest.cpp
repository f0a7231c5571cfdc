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

void require(int result) {
  if (result != 1) {
    throw std::runtime_error("The MD5 digest cannot be computed");
  }
}

} // namespace

void RunningDigest::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

RunningDigest::RunningDigest() : context_(EVP_MD_CTX_new()) {
  if (!context_) {
    throw std::bad_alloc();
  }
  require(EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr));
}

RunningDigest::~RunningDigest() = default;
RunningDigest::RunningDigest(RunningDigest&&) noexcept = default;
RunningDigest& RunningDigest::operator=(RunningDigest&&) noexcept = default;

void RunningDigest::add(std::uint64_t offset, const char* bytes, std::size_t count) {
  if (offset > hashed_) {
    throw std::logic_error("The MD5 would miss the bytes from " + std::to_string(hashed_) + " to " +
                           std::to_string(offset));
  }
  const auto already = hashed_ - offset;
  if (already >= count) {
    return;
  }
  const auto fresh = count - static_cast<std::size_t>(already);
  require(EVP_DigestUpdate(context_.get(), bytes + already, fresh));
  hashed_ += fresh;
}

void RunningDigest::catchUpFrom(const FileSource& file, std::uint64_t offset) {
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
  const std::unique_ptr<evp_md_ctx_st, ContextFree> copy(EVP_MD_CTX_new());
  if (!copy) {
    throw std::bad_alloc();
  }
  require(EVP_MD_CTX_copy_ex(copy.get(), context_.get()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(copy.get(), digest.data(), &length));
  return hexOf(digest.data(), length, HexLetters::lower);
}

} // namespace dorvs
