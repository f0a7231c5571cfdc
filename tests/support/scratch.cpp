/*
 * Makes temporary folders for tests, fills them with files and removes them, and generates test
 * bytes.
 */
#include "tests/support/scratch.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace dorvs::testing {

std::filesystem::path sourceFolder() {
  return DORVS_SOURCE_DIR;
}

std::filesystem::path freshTempDir(const std::string& stem) {
  auto pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  return pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::write(const std::string& name, const std::string& bytes) const {
  const auto file = (path_ / name).string();
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The shift tells blocks of 256 apart: byte 0 is 0, byte 256 is 0 ^ 1 = 1.
    bytes[i] = static_cast<char>((i * 131) ^ (i >> 8));
  }
  return bytes;
}

} // namespace dorvs::testing
