#include "files/file_digest.hpp"
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace dorvs {
namespace {

class FileDigestTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvs-file-digest-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

// A piece is 256 KiB, so the last case ends one byte into a second piece.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131) ^ (i >> 8));
  }
  return bytes;
}

TEST_F(FileDigestTest, GivesTheMd5OfTheContentInLowerCaseHex) {
  const struct {
    std::string bytes;
    std::string md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {patterned(256 * 1024 + 1), "ef0c937c0574e5ec8c914ba09d4c88f3"},
  };
  for (const auto& example : cases) {
    const FileSource file(write("f", example.bytes));
    EXPECT_EQ(md5Hex(file), example.md5) << example.bytes.size() << " bytes";
  }
}

TEST_F(FileDigestTest, RefusesAFileThatGrewAfterItWasOpened) {
  const auto path = write("grown", "abc");
  const FileSource file(path);
  std::ofstream(path, std::ios::binary | std::ios::app) << "d";
  EXPECT_THROW(md5Hex(file), FileReadError);
}

} // namespace
} // namespace dorvs
