/*
 * Checks readWholeFile against real files: the bytes must come back unchanged, and a path that
 * can't be read must raise FileReadError with the right reason. Each test gets a new temporary
 * folder in SetUp, makes its files there and loses them in TearDown. The failing cases go through
 * refusal, which turns the raised error into a value to compare.
 */
#include "storage/errors.hpp"
#include "storage/file_bytes.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvs {
namespace {

class FileBytesTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvs-file-bytes-XXXXXX");
    // mkdtemp overwrites the X characters in place, so pattern must be writable and dir_ can be
    // set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const auto path = (dir_ / name).string();
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before a caller reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Returns the FileReadError that reading path raises.
  static FileReadError refusal(const std::string& path) {
    try {
      readWholeFile(path);
    } catch (const FileReadError& error) {
      return error;
    }
    ADD_FAILURE() << "read " << path;
    // Reached only if nothing was raised; the empty reason makes the caller's comparison fail as
    // well.
    return FileReadError(path, "");
  }

  std::filesystem::path dir_;
};

TEST_F(FileBytesTest, ReadsEveryByteUnchanged) {
  std::string bytes;
  for (int i = 0; i < (1 << 20) + 3; ++i) {
    // i * 131 alone would repeat its low byte every 256 positions; i >> 8 makes neighbouring
    // blocks differ, so a swapped or repeated block shows.
    bytes += static_cast<char>((i * 131) ^ (i >> 8));
  }
  const auto file = readWholeFile(write("scene.bin", bytes));
  EXPECT_EQ(file.size(), bytes.size());
  EXPECT_TRUE(file.view() == bytes);

  const std::string allValues = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) {
      s += static_cast<char>(c);
    }
    return s;
  }();
  EXPECT_EQ(readWholeFile(write("bytes", allValues)).view(), allValues);
}

TEST_F(FileBytesTest, ReadsAnEmptyFile) {
  const auto file = readWholeFile(write("empty.json", ""));
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.view(), "");
}

TEST_F(FileBytesTest, RefusesMissingFilesAndDirectoriesWithTheSystemsReason) {
  const auto missing = (dir_ / "missing.json").string();
  const auto error = refusal(missing);
  EXPECT_EQ(error.path(), missing);
  EXPECT_EQ(error.reason(), "No such file or directory");
  EXPECT_EQ(std::string(error.what()), "Cannot read " + missing + ": No such file or directory");

  EXPECT_EQ(refusal(dir_.string()).reason(), "Is a directory");
  EXPECT_EQ(refusal(write("plain", "x") + "/below").reason(), "Not a directory");
}

TEST_F(FileBytesTest, RefusesAFifoWithoutWaitingForAWriter) {
  const auto fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(20); // an open that waits for a writer would wait for ever: end the run instead
  EXPECT_EQ(refusal(fifo).reason(), "Not a regular file");
  ::alarm(0);
}

TEST_F(FileBytesTest, RefusesAFileItMayNotRead) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  const auto path = write("secret.json", "{}");
  // TearDown can still delete the file, as that needs rights on the folder only.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(refusal(path).reason(), "Permission denied");
}

} // namespace
} // namespace dorvs
