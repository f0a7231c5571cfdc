#include "files/file_digest.hpp"

#include "files/running_digest.hpp"

namespace dorvs {

std::string md5Hex(const FileSource& file) {
  RunningDigest digest;
  digest.catchUpFrom(file, file.size());
  // Catching up checks the file only when it read something; an empty file is checked too.
  file.checkUnchanged();
  return digest.hex();
}

} // namespace dorvs
