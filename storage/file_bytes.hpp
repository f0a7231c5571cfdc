#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace dorvs {

// Gives back a buffer from malloc or aligned_alloc.
struct FreeBuffer {
  void operator()(char* data) const;
};
using FileBuffer = std::unique_ptr<char, FreeBuffer>;

// A local file's bytes, read whole into one buffer and never copied.
class FileBytes {
public:
  FileBytes(FileBuffer data, std::size_t size) : data_(std::move(data)), size_(size) {}

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

private:
  FileBuffer data_;
  std::size_t size_;
};

// Reads the file at path, as the operating system resolves it; throws FileReadError
// with the system's reason (missing, a directory, no access, out of memory).
FileBytes readWholeFile(const std::string& path);

} // namespace dorvs
