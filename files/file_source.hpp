#pragma once

#include "common/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace dorvs {

// What the system reports of a file, enough to tell that it changed: every write moves the
// modification time and the status change time, and only the former can be set back.
struct FileStamp {
  std::uint64_t size = 0;
  timespec modified{};
  timespec statusChanged{};
};

// A local file opened for one request and read in chunks, never held whole. Its size at
// opening is the one the request announces; before the chunk with its last byte goes out,
// the file must still have that size, modification time and status change time. A writer
// through a shared memory mapping changes neither time, and cannot be seen.
class FileSource {
public:
  // Opens the regular file at path, as the operating system resolves it; throws
  // FileReadError with the system's reason (missing, a directory, a FIFO, no access).
  explicit FileSource(const std::string& path);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return opened_.size; }
  // Returns what the system reported of the file when it was opened.
  const FileStamp& stamp() const { return opened_; }
  // Returns the device and the inode the file was opened on: with the stamp, what tells
  // that a later run finds the same file.
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  // Fills buffer with count bytes from offset on; offset + count must not pass the size.
  // Throws FileReadError for a read error, or when the file ends early (it shrank).
  void readExactly(std::uint64_t offset, char* buffer, std::size_t count) const;
  // Throws FileReadError unless the file still has the size, modification time and status
  // change time it had when opened and yields nothing past that size.
  void checkUnchanged() const;

private:
  // Throws the FileReadError for bytes that are not what the size promised: changed, or
  // never what the system reported.
  [[noreturn]] void throwMismatch() const;

  std::string path_;
  UniqueFd fd_;
  FileStamp opened_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

} // namespace dorvs
