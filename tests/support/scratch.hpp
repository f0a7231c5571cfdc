#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace dorvs::testing {

// Returns the folder of dorvs's sources, where the documents lie.
std::filesystem::path sourceFolder();

// Makes a fresh empty folder under the system's temporary folder.
std::filesystem::path freshTempDir(const std::string& stem);

// A fresh folder of a test's own files, removed with all it holds when the test ends.
class ScratchFolder {
public:
  explicit ScratchFolder(const std::string& stem) : path_(freshTempDir(stem)) {}
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes bytes to the file name in the folder and returns the file's path.
  std::string write(const std::string& name, const std::string& bytes) const;

private:
  std::filesystem::path path_;
};

// Returns size bytes of a pattern that repeats only every 64 KiB, so a byte read from the
// wrong offset shows.
std::string patterned(std::size_t size);

} // namespace dorvs::testing
