#pragma once

#include "files/file_source.hpp"
#include "http/request_body.hpp"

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

// A multipart/form-data body with the field cacheControl = "3600" and one file part, written
// part by part: the file's bytes go from the disk straight into the caller's buffer.
class MultipartBody final : public RequestBody {
public:
  MultipartBody(std::string boundary, std::string_view mediaType, const FileSource& file);

  // Returns the Content-Type header value: multipart/form-data with the boundary.
  std::string contentType() const override;
  // Returns the body's length in bytes: its parts as built, and the file's size at opening.
  std::uint64_t contentLength() const override {
    return head_.size() + file_.size() + tail_.size();
  }
  // Returns the length of what precedes the file's bytes.
  std::uint64_t fileOffset() const { return head_.size(); }
  // Copies the next bytes of the body into buffer; returns 0 at the end. Before the file's
  // last byte is handed over, checks that the file is still as opened; throws FileReadError.
  std::size_t read(char* buffer, std::size_t size) override;
  // Starts the body again from its first byte (for a request sent again after a redirect).
  void rewind() override {
    offset_ = 0;
    fileChecked_ = false;
  }
  // Returns how many of the file's bytes are among the first acknowledged bytes of the body.
  RequestProgress progressAt(std::uint64_t acknowledged) const override;

private:
  std::size_t readFile(std::uint64_t fileOffset, char* buffer, std::size_t size);

  std::string boundary_;
  std::string head_;
  const FileSource& file_;
  std::string tail_;
  std::uint64_t offset_ = 0;
  bool fileChecked_ = false;
};

} // namespace dorvs
