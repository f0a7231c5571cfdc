#pragma once

#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "http/request_body.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvs {

// The bytes [begin, end) of a file as the body of a PATCH (application/offset+octet-stream),
// read from the disk straight into the caller's buffer and hashed on the way, each byte of
// the file once. Before its first byte and before the file's last byte are handed over, the
// file must still be as opened; else the read throws FileReadError, which cuts the request
// off before its end.
class FileWindowBody final : public RequestBody {
public:
  // The window must lie within the file; the file and the digest must outlive the body.
  FileWindowBody(const FileSource& file, RunningDigest& digest, std::uint64_t begin,
                 std::uint64_t end);

  std::string contentType() const override;
  std::uint64_t contentLength() const override { return end_ - begin_; }
  std::size_t read(char* buffer, std::size_t size) override;
  // Starts the window again from its first byte. The transport rewinds only before the first
  // try: a window is never sent twice by it.
  void rewind() override { offset_ = begin_; }
  // Counts the bytes the service holds at the window's start, and those acknowledged of it.
  RequestProgress progressAt(std::uint64_t acknowledged) const override;

private:
  const FileSource& file_;
  RunningDigest& digest_;
  std::uint64_t begin_;
  std::uint64_t end_;
  std::uint64_t offset_;
};

} // namespace dorvs
