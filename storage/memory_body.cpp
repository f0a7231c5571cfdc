#include "storage/memory_body.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dorvs {

MemoryBody::MemoryBody(std::string contentType, std::string bytes, std::string subject)
    : contentType_(std::move(contentType)), bytes_(std::move(bytes)), subject_(std::move(subject)) {
}

std::size_t MemoryBody::read(char* buffer, std::size_t size) {
  const auto count = std::min(size, bytes_.size() - offset_);
  std::memcpy(buffer, bytes_.data() + offset_, count);
  offset_ += count;
  return count;
}

RequestProgress MemoryBody::progressAt(std::uint64_t) const {
  return {subject_, 0, 0};
}

} // namespace dorvs
