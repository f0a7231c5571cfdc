#include "files/file_digest.hpp"

namespace dorvs {

ContentDigest contentDigestOf(const FileSource& file, const std::vector<std::uint64_t>& partSizes) {
  RunningDigest digest(partSizes);
  digest.catchUpFrom(file, file.size());
  // Catching up checks the file only when it read something; an empty file is checked too.
  file.checkUnchanged();
  return digest.digest();
}

std::string md5Hex(const FileSource& file) {
  return contentDigestOf(file, {}).md5;
}

} // namespace dorvs
