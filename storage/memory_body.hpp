#pragma once

#include "http/request_body.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvs {

// A short body held in memory, such as a listing's JSON; it moves no file's bytes, so its
// progress counts none.
class MemoryBody final : public RequestBody {
public:
  // Holds bytes of the given Content-Type; subject names the request in its progress.
  MemoryBody(std::string contentType, std::string bytes, std::string subject);

  std::string contentType() const override { return contentType_; }
  std::uint64_t contentLength() const override { return bytes_.size(); }
  std::size_t read(char* buffer, std::size_t size) override;
  void rewind() override { offset_ = 0; }
  RequestProgress progressAt(std::uint64_t acknowledged) const override;

private:
  std::string contentType_;
  std::string bytes_;
  std::string subject_;
  std::size_t offset_ = 0;
};

} // namespace dorvs
