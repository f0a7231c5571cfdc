#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace dorvs {

// A local file opened for one request and read in chunks, never held whole. Its size and
// modification time at opening are the ones the request announces; before the chunk with
// its last byte goes out, the file must still be exactly that.
class FileSource {
public:
  // Opens the regular file at path, as the operating system resolves it; throws
  // FileReadError with the system's reason (missing, a directory, a FIFO, no access).
  explicit FileSource(const std::string& path);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Fills buffer with count bytes from offset on; offset + count must not pass the size.
  // Throws FileReadError for a read error, or when the file ends early (it shrank).
  void readExactly(std::uint64_t offset, char* buffer, std::size_t count) const;
  // Throws FileReadError unless the file still has the size and modification time it had
  // when opened and yields nothing past that size.
  void checkUnchanged() const;

private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  timespec modified_{};
};

} // namespace dorvs
