/*
 * Checks md5Hex against known digests of files written to a scratch folder. Each test writes a
 * file, opens it as a FileSource and hashes it; one changes the file between these last two steps
 * and expects a refusal.
 */
#include "files/file_digest.hpp"
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"
#include "tests/support/scratch.hpp"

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
  std::string write(const std::string& name, const std::string& bytes) const {
    return scratch_.write(name, bytes);
  }

  const testing::ScratchFolder scratch_{"dorvs-file-digest"};
};

TEST_F(FileDigestTest, GivesTheMd5OfTheContentInLowerCaseHex) {
  const struct {
    std::string bytes;
    std::string md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // A piece is 256 KiB: this ends one byte into a second piece.
      {testing::patterned(256 * 1024 + 1), "ef0c937c0574e5ec8c914ba09d4c88f3"},
  };
  for (const auto& example : cases) {
    // The source is opened after the write, because one opened earlier would be refused as
    // changed.
    const FileSource file(write("f", example.bytes));
    EXPECT_EQ(md5Hex(file), example.md5) << example.bytes.size() << " bytes";
  }
}

TEST_F(FileDigestTest, RefusesAFileThatGrewAfterItWasOpened) {
  const auto path = write("grown", "abc");
  const FileSource file(path);
  // The temporary stream closes at the end of this statement, so the fourth byte is in the file
  // before hashing starts.
  std::ofstream(path, std::ios::binary | std::ios::app) << "d";
  EXPECT_THROW(md5Hex(file), FileReadError);
}

} // namespace
} // namespace dorvs
