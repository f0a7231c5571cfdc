/*
 * Serves a file range as a request body: read() advances offset_ from begin_ to end_, and a chunk
 * reaches the digest only after its checks pass.
 */
#include "storage/file_window.hpp"

#include <algorithm>
#include <stdexcept>

namespace dorvs {

FileWindowBody::FileWindowBody(const FileSource& file, RunningDigest& digest, std::uint64_t begin,
                               std::uint64_t end)
    : file_(file), digest_(digest), begin_(begin), end_(end), offset_(begin) {
  if (begin > end || end > file.size()) {
    throw std::invalid_argument("A window must lie within its file");
  }
}

std::string FileWindowBody::contentType() const {
  return "application/offset+octet-stream";
}

RequestProgress FileWindowBody::progressAt(std::uint64_t acknowledged) const {
  // The min keeps the count from passing end_.
  return {file_.path(), begin_ + std::min(acknowledged, contentLength()), file_.size()};
}

std::size_t FileWindowBody::read(char* buffer, std::size_t size) {
  // True until bytes are read, and again after rewind().
  if (offset_ == begin_) {
    file_.checkUnchanged(); // before each chunk
  }
  // With 10 bytes left and size 4, successive reads return 4, 4, 2, then 0.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - offset_));
  if (count == 0) {
    return 0;
  }
  file_.readExactly(offset_, buffer, count);
  if (offset_ + count == file_.size()) {
    file_.checkUnchanged(); // before the last byte goes
  }
  digest_.add(offset_, buffer, count);
  offset_ += count;
  return count;
}

} // namespace dorvs
