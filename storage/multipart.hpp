#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace dorvs {

inline constexpr std::size_t boundaryLength = 70;

// Draws boundaries: a fixed 19-character prefix and 51 characters from a 66-character alphabet.
class BoundarySource {
public:
  BoundarySource();
  // Returns a fresh 70-character boundary.
  std::string next();

private:
  std::mt19937_64 generator_;
};

// Replaces CR LF, lone CR and lone LF by "%0D%0A" and '"' by "%22".
std::string escapeFilename(std::string_view path);

// Computes the length of the body from its parts, without building it.
std::uint64_t multipartContentLength(std::string_view mediaType, std::string_view escapedFilename,
                                     std::uint64_t fileSize);

// A multipart/form-data body with the field cacheControl = "3600" and one file part,
// written part by part straight from the file's bytes, which it does not own or copy.
class MultipartBody {
public:
  MultipartBody(std::string boundary, std::string_view mediaType, std::string_view path,
                std::string_view content);

  // Returns the Content-Type header value: multipart/form-data with the boundary.
  std::string contentType() const;
  // Returns the body's length in bytes.
  std::uint64_t contentLength() const { return contentLength_; }
  // Copies the next bytes of the body into buffer; returns 0 at the end.
  std::size_t read(char* buffer, std::size_t size);
  // Starts the body again from its first byte (for a request sent again after a redirect).
  void rewind() { offset_ = 0; }

private:
  std::string boundary_;
  std::string head_;
  std::string_view content_;
  std::string tail_;
  std::uint64_t contentLength_;
  std::uint64_t offset_ = 0;
};

} // namespace dorvs
