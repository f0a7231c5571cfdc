#include "storage/object_url.hpp"

#include "common/hex.hpp"
#include "storage/errors.hpp"

namespace dorvs {

namespace {

// Returns whether c may stand in a URI path as it is: unreserved, sub-delims, ":", "@" and "/".
bool allowedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  constexpr std::string_view others = "-._~!$&'()*+,;=:@/";
  return others.find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string percentEncodePath(std::string_view path) {
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    const auto octet = static_cast<unsigned char>(c);
    if (allowedInPath(octet)) {
      encoded += c;
    } else {
      encoded += '%';
      appendHexByte(encoded, octet, HexLetters::upper);
    }
  }
  return encoded;
}

std::string objectUrl(std::string_view storageUrl, std::string_view bucketId,
                      std::string_view path) {
  const auto resolved = resolveDotSegments(path);
  if (!resolved) {
    throw OutsideBucketError(std::string(path));
  }
  std::string url(storageUrl);
  url += "/object/";
  url += bucketId;
  url += '/';
  return url + percentEncodePath(*resolved);
}

} // namespace dorvs
