#pragma once

#include "files/file_source.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_md_ctx_st;

namespace dorvs {

// The multipart digest of a file's bytes cut in parts of one size, as S3 makes it for an
// object stored in parts: the MD5 of the parts' binary MD5s, one after another.
struct PartsDigest {
  std::uint64_t partSize = 0;
  std::uint64_t parts = 0; // how many parts the bytes make; an empty file makes one
  std::string hex;         // in lower case
};

// What one read of a file's bytes computed: the MD5 of them all, and the multipart digest for
// each part size asked.
struct ContentDigest {
  std::uint64_t size = 0;
  std::string md5; // in lower-case hex
  std::vector<PartsDigest> multipart;
};

// The MD5 of a file's bytes, taken as they are sent, each byte once, and in the same pass the
// multipart digest for each part size asked for. Bytes sent again below what is already hashed
// (after a resume from an earlier offset) are not hashed again. A part size costs nothing
// until the bytes pass its first part: up to there, its part's MD5 is the whole MD5.
class RunningDigest {
public:
  // Starts the digests of an empty text, for the part sizes given (each above zero; one
  // given twice is taken once).
  explicit RunningDigest(const std::vector<std::uint64_t>& partSizes = {});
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
  // Returns the digests of the bytes hashed so far; more may be added after.
  ContentDigest digest() const;

private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  using Context = std::unique_ptr<evp_md_ctx_st, ContextFree>;

  // The running multipart digest of one part size. Its first part is the whole MD5's prefix;
  // from the second on, its part has a context of its own.
  struct Parts {
    std::uint64_t partSize = 0;
    std::uint64_t finished = 0; // parts whose MD5 went into ofParts
    std::uint64_t inPart = 0;   // bytes of the part after the finished ones, once past the first
    Context part;
    Context ofParts;
  };

  void hashFresh(const char* bytes, std::size_t count);
  std::size_t bytesToNextEdge(std::size_t count) const;
  void closeFinishedParts();

  Context context_;
  std::vector<Parts> parts_;
  std::uint64_t hashed_ = 0;
};

} // namespace dorvs
