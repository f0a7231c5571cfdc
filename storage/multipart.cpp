#include "storage/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dorvs {

namespace {

constexpr std::string_view boundaryPrefix = "dorvs-form-boundary";
constexpr std::string_view boundaryAlphabet =
    "+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(boundaryPrefix.size() == 19);
static_assert(boundaryAlphabet.size() == 66);

constexpr std::string_view cacheControlHeader =
    "content-disposition: form-data; name=\"cacheControl\"\r\n\r\n";
constexpr std::string_view cacheControlValue = "3600";

// A delimiter line before a part, plus the line break after the part's content.
constexpr std::uint64_t partOverhead = 2 + boundaryLength + 2 + 2;
// The closing delimiter line.
constexpr std::uint64_t closingLength = 2 + boundaryLength + 4;

std::string filePartHeader(std::string_view mediaType, std::string_view escapedFilename) {
  std::string header = "content-type: ";
  header += mediaType;
  header += "\r\ncontent-disposition: form-data; name=\"\"; filename=\"";
  header += escapedFilename;
  header += "\"\r\n\r\n";
  return header;
}

// Copies as much of source, from offset on, as fits into buffer; returns the count.
std::size_t copyFrom(std::string_view source, std::uint64_t offset, char* buffer,
                     std::size_t size) {
  if (offset >= source.size()) {
    return 0;
  }
  const auto count = std::min<std::uint64_t>(size, source.size() - offset);
  std::memcpy(buffer, source.data() + offset, count);
  return count;
}

} // namespace

BoundarySource::BoundarySource() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  generator_.seed(seed);
}

std::string BoundarySource::next() {
  std::uniform_int_distribution<std::size_t> pick(0, boundaryAlphabet.size() - 1);
  std::string boundary(boundaryPrefix);
  while (boundary.size() < boundaryLength) {
    boundary += boundaryAlphabet[pick(generator_)];
  }
  return boundary;
}

std::string escapeFilename(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\r') {
      escaped += "%0D%0A";
      if (i + 1 < path.size() && path[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n') {
      escaped += "%0D%0A";
    } else if (c == '"') {
      escaped += "%22";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::uint64_t multipartContentLength(std::string_view mediaType, std::string_view escapedFilename,
                                     std::uint64_t fileSize) {
  const std::uint64_t field = partOverhead + cacheControlHeader.size() + cacheControlValue.size();
  const std::uint64_t file =
      partOverhead + filePartHeader(mediaType, escapedFilename).size() + fileSize;
  return field + file + closingLength;
}

MultipartBody::MultipartBody(std::string boundary, std::string_view mediaType,
                             std::string_view path, std::string_view content)
    : boundary_(std::move(boundary)), content_(content) {
  if (boundary_.size() != boundaryLength) {
    throw std::invalid_argument("A multipart boundary must be 70 characters long");
  }
  const auto escapedFilename = escapeFilename(path);
  const auto delimiter = "--" + boundary_ + "\r\n";
  head_ = delimiter;
  head_ += cacheControlHeader;
  head_ += cacheControlValue;
  head_ += "\r\n";
  head_ += delimiter;
  head_ += filePartHeader(mediaType, escapedFilename);
  tail_ = "\r\n--" + boundary_ + "--\r\n";
  contentLength_ = multipartContentLength(mediaType, escapedFilename, content_.size());
}

std::string MultipartBody::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::size_t MultipartBody::read(char* buffer, std::size_t size) {
  const std::string_view pieces[] = {head_, content_, tail_};
  std::size_t written = 0;
  std::uint64_t start = 0;
  for (const auto piece : pieces) {
    const std::uint64_t end = start + piece.size();
    if (written < size && offset_ >= start && offset_ < end) {
      const auto count = copyFrom(piece, offset_ - start, buffer + written, size - written);
      written += count;
      offset_ += count;
    }
    start = end;
  }
  return written;
}

} // namespace dorvs
