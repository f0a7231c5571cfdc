#pragma once

#include "files/file_source.hpp"
#include "files/running_digest.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dorvs {

// Returns the MD5 of the file's content in lower-case hex, read in pieces through one fixed
// buffer. Throws FileReadError when the file cannot be read or changed while it was read.
std::string md5Hex(const FileSource& file);

// Returns the file's MD5 and its multipart digest for each of partSizes, all from one read
// through one fixed buffer. Throws as md5Hex does.
ContentDigest contentDigestOf(const FileSource& file, const std::vector<std::uint64_t>& partSizes);

} // namespace dorvs
