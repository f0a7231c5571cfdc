#include "storage/object_url.hpp"

#include "common/format_error.hpp"
#include "storage/errors.hpp"

#include <algorithm>

namespace dorvs {

namespace {

// Drops the last segment of output, and the "/" before it.
void removeLastSegment(std::string& output) {
  const auto slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

// Returns whether c may stand in a URI path as it is: unreserved, sub-delims, ":", "@" and "/".
bool allowedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  constexpr std::string_view others = "-._~!$&'()*+,;=:@/";
  return others.find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string removeDotSegments(std::string_view path) {
  std::string output;
  std::string_view input = path;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      output += '/';
      break;
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      removeLastSegment(output);
    } else if (input == "/..") {
      removeLastSegment(output);
      output += '/';
      break;
    } else if (input == "." || input == "..") {
      break;
    } else {
      const auto end = input.find('/', 1);
      const auto segment = input.substr(0, end);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

std::string percentEncodePath(std::string_view path) {
  constexpr std::string_view hexDigits = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    const auto octet = static_cast<unsigned char>(c);
    if (allowedInPath(octet)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hexDigits[octet >> 4];
      encoded += hexDigits[octet & 0x0F];
    }
  }
  return encoded;
}

std::string objectUrl(std::string_view storageUrl, std::string_view bucketId,
                      std::string_view path) {
  const auto schemeEnd = storageUrl.find("://");
  if (schemeEnd == std::string_view::npos) {
    throw FormatError("The storage URL is not a valid URI: it has no scheme and host");
  }
  const auto pathStart = std::min(storageUrl.find('/', schemeEnd + 3), storageUrl.size());
  const auto origin = storageUrl.substr(0, pathStart);

  std::string bucketPrefix(storageUrl.substr(pathStart));
  bucketPrefix += "/object/";
  bucketPrefix += bucketId;
  bucketPrefix += '/';

  const auto resolved = removeDotSegments(bucketPrefix + std::string(path));
  if (!resolved.starts_with(bucketPrefix)) {
    throw OutsideBucketError(std::string(path));
  }
  return std::string(origin) + percentEncodePath(resolved);
}

} // namespace dorvs
