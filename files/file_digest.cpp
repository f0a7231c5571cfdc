#include "files/file_digest.hpp"

#include "files/file_read_error.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <vector>

namespace dorvs {
namespace {

constexpr std::size_t pieceSize = 256 * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

void require(int result) {
  if (result != 1) {
    throw std::runtime_error("The MD5 digest cannot be computed");
  }
}

std::string hexOf(const unsigned char* bytes, unsigned int count) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (unsigned int i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

} // namespace

std::string md5Hex(const FileSource& file) {
  const DigestContext context(EVP_MD_CTX_new());
  if (!context) {
    throw std::bad_alloc();
  }
  require(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr));
  std::vector<char> buffer(pieceSize);
  for (std::uint64_t offset = 0; offset < file.size();) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, file.size() - offset));
    file.readExactly(offset, buffer.data(), count);
    require(EVP_DigestUpdate(context.get(), buffer.data(), count));
    offset += count;
  }
  // A digest of bytes that changed under the reader would name content that never existed.
  file.checkUnchanged();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context.get(), digest.data(), &length));
  return hexOf(digest.data(), length);
}

} // namespace dorvs
