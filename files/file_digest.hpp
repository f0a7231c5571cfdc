#pragma once

#include "files/file_source.hpp"

#include <string>

namespace dorvs {

// Returns the MD5 of the file's content in lower-case hex, read in pieces through one fixed
// buffer. Throws FileReadError when the file cannot be read or changed while it was read.
std::string md5Hex(const FileSource& file);

} // namespace dorvs
