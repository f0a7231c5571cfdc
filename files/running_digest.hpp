#pragma once

#include "files/file_source.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace dorvs {

// The MD5 of a file's bytes, taken as they are sent, each byte once. Bytes sent again below
// what is already hashed (after a resume from an earlier offset) are not hashed again.
class RunningDigest {
public:
  // Starts the MD5 of an empty text.
  RunningDigest();
  ~RunningDigest();
  RunningDigest(RunningDigest&&) noexcept;
  RunningDigest& operator=(RunningDigest&&) noexcept;

  // Returns how many of the file's first bytes are hashed.
  std::uint64_t hashed() const { return hashed_; }
  // Hashes the part of the count bytes at offset that lies at or above hashed(). Throws
  // std::logic_error when offset is above hashed(): the bytes in between would be missed.
  void add(std::uint64_t offset, const char* bytes, std::size_t count);
  // Hashes the file's bytes from hashed() up to offset, read once through one fixed buffer,
  // as when resuming an upload that an earlier run began. Throws FileReadError when the file
  // cannot be read or changed, std::logic_error when offset passes the file's size.
  void catchUpFrom(const FileSource& file, std::uint64_t offset);
  // Returns the MD5 of the bytes hashed so far in lower-case hex; more may be added after.
  std::string hex() const;

private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  std::uint64_t hashed_ = 0;
};

} // namespace dorvs
