#pragma once

#include "common/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvs {

// The body of a request, handed to the transport piece by piece as it takes them, so that a
// file's bytes go from the disk straight into the transport's buffer. A body is read from its
// first byte on every try of its request; its length is announced before it is sent.
class RequestBody {
public:
  // Returns the Content-Type header value.
  virtual std::string contentType() const = 0;
  // Returns the body's length in bytes.
  virtual std::uint64_t contentLength() const = 0;
  // Copies the next bytes of the body into buffer; returns 0 at the end. What it throws ends
  // the request before the body's end, and is that request's failure as thrown.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Starts the body again from its first byte, for a request sent again.
  virtual void rewind() = 0;
  // Returns the progress to report once the peer has acknowledged the body's first
  // acknowledged bytes.
  virtual RequestProgress progressAt(std::uint64_t acknowledged) const = 0;

  virtual ~RequestBody() = default;
};

} // namespace dorvs
