#include "storage/file_bytes.hpp"

#include "storage/errors.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvs {

namespace {

// Owns an open file descriptor and closes it.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { ::close(fd_); }

  int get() const { return fd_; }

private:
  int fd_;
};

std::string systemReason(int error) {
  return std::strerror(error);
}

// Opens path for reading. O_NONBLOCK keeps a FIFO from blocking the open until it is refused
// below; it changes nothing for a regular file.
FileDescriptor openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw FileReadError(path, systemReason(errno));
  }
  return FileDescriptor(fd);
}

// Returns the size of the regular file behind fd; refuses directories and other kinds.
std::size_t regularFileSize(const FileDescriptor& file, const std::string& path) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw FileReadError(path, systemReason(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    throw FileReadError(path, systemReason(EISDIR));
  }
  if (!S_ISREG(status.st_mode)) {
    throw FileReadError(path, "Not a regular file");
  }
  return static_cast<std::size_t>(status.st_size);
}

// Big buffers start on a 2 MiB boundary and ask for transparent huge pages: a 512 MiB file
// then costs 256 page faults instead of 131,072 while it is read, and copying it out while
// sending misses the TLB far less often.
constexpr std::size_t hugePageSize = 2 * 1024 * 1024;

char* allocateBuffer(std::size_t size) {
  if (size < hugePageSize) {
    return static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  }
  if (size > SIZE_MAX - hugePageSize) {
    return nullptr;
  }
  const auto length = (size + hugePageSize - 1) / hugePageSize * hugePageSize;
  auto* data = static_cast<char*>(std::aligned_alloc(hugePageSize, length));
  if (data != nullptr) {
    ::madvise(data, length, MADV_HUGEPAGE); // a hint: the buffer works without it
  }
  return data;
}

FileBuffer allocate(std::size_t size, const std::string& path) {
  FileBuffer data(allocateBuffer(size));
  if (!data) {
    throw FileReadError(path,
                        "Not enough memory to hold the file (" + std::to_string(size) + " bytes)");
  }
  return data;
}

// Reads up to size bytes into buffer, stopping early at the end of the file; returns the count.
std::size_t readUpTo(const FileDescriptor& file, char* buffer, std::size_t size,
                     const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const auto count = ::read(file.get(), buffer + done, size - done);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw FileReadError(path, systemReason(errno));
    }
    if (count == 0) {
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

} // namespace

void FreeBuffer::operator()(char* data) const {
  std::free(data);
}

FileBytes readWholeFile(const std::string& path) {
  const auto file = openForReading(path);
  const auto size = regularFileSize(file, path);
  auto data = allocate(size, path);
  const auto count = readUpTo(file, data.get(), size, path);
  return FileBytes(std::move(data), count);
}

} // namespace dorvs
