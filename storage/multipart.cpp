/*
 * Streams a multipart/form-data request body piece by piece, so that the file is never held whole
 * in memory. The constructor builds what goes before and after the file's bytes as two strings,
 * and read() moves one running offset through head, file and tail. The total length is therefore
 * known before the first read. The body keeps only a reference to the file source, which must
 * outlive it.
 */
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

// The first CR LF ends the header line and the second makes the blank line after which the value
// starts.
constexpr std::string_view cacheControlHeader =
    "content-disposition: form-data; name=\"cacheControl\"\r\n\r\n";
constexpr std::string_view cacheControlValue = "3600";

// The filename must come in escaped: a raw quote would close the quoted parameter early, and a raw
// line break would end the header line.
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
  // Also keeps the subtraction below from wrapping round when offset lies past the end.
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
  // Both bounds are inclusive, hence size() - 1: the indexes run from 0 to 65.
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
      // A CR LF pair is one line break: without this skip its LF would add a second "%0D%0A".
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

MultipartBody::MultipartBody(std::string boundary, std::string_view mediaType,
                             const FileSource& file)
    : boundary_(std::move(boundary)), file_(file) {
  // Tests the member, because the parameter has already been moved from.
  if (boundary_.size() != boundaryLength) {
    throw std::invalid_argument("A multipart boundary must be 70 characters long");
  }
  const auto delimiter = "--" + boundary_ + "\r\n";
  head_ = delimiter;
  head_ += cacheControlHeader;
  head_ += cacheControlValue;
  // This CR LF belongs to the delimiter that follows, so the field's value stays "3600" without a
  // line break.
  head_ += "\r\n";
  head_ += delimiter;
  head_ += filePartHeader(mediaType, escapeFilename(file.path()));
  // The closing delimiter differs from the others by the two hyphens after the boundary; its
  // leading CR LF is not part of the file.
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

std::string MultipartBody::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

RequestProgress MultipartBody::progressAt(std::uint64_t acknowledged) const {
  const auto fileStart = fileOffset();
  // With a head of 300 bytes and a file of 1000, 250 acknowledged bytes give 0, 800 give 500, and
  // 1400, which reach into the tail, give 1000.
  const auto fileSent =
      acknowledged > fileStart ? std::min(acknowledged - fileStart, file_.size()) : 0;
  return {file_.path(), fileSent, file_.size()};
}

std::size_t MultipartBody::readFile(std::uint64_t fileOffset, char* buffer, std::size_t size) {
  // read() calls this only while the offset is short of the file's end, so the subtraction cannot
  // wrap.
  const auto count =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, file_.size() - fileOffset));
  file_.readExactly(fileOffset, buffer, count);
  if (fileOffset + count == file_.size()) {
    file_.checkUnchanged();
    fileChecked_ = true;
  }
  return count;
}

std::size_t MultipartBody::read(char* buffer, std::size_t size) {
  std::size_t written = copyFrom(head_, offset_, buffer, size);
  // The offset moves on at once because the next two steps test it. One call can cross all three
  // parts: a head of 300, a file of 10 and the tail of 78 bytes fill 388 bytes of a larger buffer.
  offset_ += written;
  const auto fileEnd = head_.size() + file_.size();
  if (written < size && offset_ < fileEnd) {
    const auto count = readFile(offset_ - head_.size(), buffer + written, size - written);
    written += count;
    offset_ += count;
  }
  if (written < size && offset_ >= fileEnd) {
    if (!fileChecked_) { // an empty file has no last byte: check it before the tail
      file_.checkUnchanged();
      fileChecked_ = true;
    }
    const auto count = copyFrom(tail_, offset_ - fileEnd, buffer + written, size - written);
    written += count;
    offset_ += count;
  }
  return written;
}

} // namespace dorvs
