#include "files/file_source.hpp"

#include "common/file_times.hpp"
#include "files/file_read_error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvs {
namespace {

constexpr std::string_view changedReason = "The file changed while it was sent, so the request "
                                           "was cut off before its end and nothing is stored";
constexpr std::string_view unreportedSizeReason =
    "The file's reported size is not its content, as with files under /proc and /sys, so the "
    "request was cut off before its end and nothing is stored";

std::string systemReason(int error) {
  return std::strerror(error);
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.modified == b.modified && a.statusChanged == b.statusChanged;
}

FileStamp stampOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), modificationTime(status),
          statusChangeTime(status)};
}

// Opens path for reading. O_NONBLOCK keeps a FIFO from blocking the open until it is refused
// below; it changes nothing for a regular file.
UniqueFd openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw FileReadError(path, systemReason(errno));
  }
  return UniqueFd(fd);
}

struct stat statusOf(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw FileReadError(path, systemReason(errno));
  }
  return status;
}

// Reads at offset, retrying when a signal interrupts; returns the count, 0 at the end.
std::size_t readAt(int fd, std::uint64_t offset, char* buffer, std::size_t count,
                   const std::string& path) {
  for (;;) {
    const auto done = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    if (done >= 0) {
      return static_cast<std::size_t>(done);
    }
    if (errno != EINTR) {
      throw FileReadError(path, systemReason(errno));
    }
  }
}

} // namespace

FileSource::FileSource(const std::string& path) : path_(path), fd_(openForReading(path)) {
  const auto status = statusOf(fd_.get(), path_);
  if (S_ISDIR(status.st_mode)) {
    throw FileReadError(path_, systemReason(EISDIR));
  }
  if (!S_ISREG(status.st_mode)) {
    throw FileReadError(path_, "Not a regular file");
  }
  opened_ = stampOf(status);
  device_ = static_cast<std::uint64_t>(status.st_dev);
  inode_ = static_cast<std::uint64_t>(status.st_ino);
}

void FileSource::readExactly(std::uint64_t offset, char* buffer, std::size_t count) const {
  while (count > 0) {
    const auto done = readAt(fd_.get(), offset, buffer, count, path_);
    if (done == 0) {
      throwMismatch();
    }
    offset += done;
    buffer += done;
    count -= done;
  }
}

void FileSource::throwMismatch() const {
  // Unchanged by every measure the system keeps, yet its bytes are not what it reports: a
  // file that the kernel makes up as it is read.
  if (stampOf(statusOf(fd_.get(), path_)) == opened_) {
    throw FileReadError(path_, std::string(unreportedSizeReason));
  }
  throw FileReadError(path_, std::string(changedReason));
}

void FileSource::checkUnchanged() const {
  if (!(stampOf(statusOf(fd_.get(), path_)) == opened_)) {
    throw FileReadError(path_, std::string(changedReason));
  }
  // A file that reports a size of 0 may still yield bytes (/proc): probe past the end.
  char probe = 0;
  if (readAt(fd_.get(), opened_.size, &probe, 1, path_) != 0) {
    throwMismatch();
  }
}

} // namespace dorvs
