#pragma once

#include "common/environment.hpp"

#include <cstdint>

namespace dorvs {

// Whether files larger than one chunk go by resumable uploads (DORVS_RESUMABLE).
enum class ResumableUploads { off, on };

// The chunk size when DORVS_CHUNK_MIB is not set: the one the hosted service requires.
inline constexpr int defaultChunkMebibytes = 6;
// The largest chunk DORVS_CHUNK_MIB may ask for.
inline constexpr int maxChunkMebibytes = 64;

// The settings of resumable uploads, read and checked with the others.
struct ResumableSettings {
  ResumableUploads uploads = ResumableUploads::off;
  // The size of every chunk but the last, in bytes.
  std::uint64_t chunkSize = std::uint64_t{defaultChunkMebibytes} << 20;
};

// Reads DORVS_RESUMABLE ("1" on; "0", empty or unset off) and DORVS_CHUNK_MIB (digits, 1 to
// 64, 6 when unset), the latter whether resumable uploads are on or not. Throws SettingsError
// naming the variable and what it takes, never repeating the value.
ResumableSettings readResumableSettings(const Environment& environment);

} // namespace dorvs
