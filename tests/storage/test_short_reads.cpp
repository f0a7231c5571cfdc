// Reads through a pread that returns at most 1,000 bytes at a time, as network and FUSE file
// systems may: the file must still be read exactly, and not taken as changed.

// This file defines pread itself, which the fortified headers would define inline first.
#undef _FORTIFY_SOURCE

#include "files/file_source.hpp"
#include "storage/multipart.hpp"
#include "tests/support/storage_server.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The most one pread of this test binary returns, when not 0.
std::atomic<std::size_t> readCap{0};
// How many reads the cap cut short, so a test knows the library read through this pread.
std::atomic<int> cutShort{0};

} // namespace

// Takes the place of the C library's pread for the whole test binary, the library under
// test included; it reads as the kernel does, at most readCap bytes when that is set.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const auto cap = readCap.load();
  if (cap != 0 && count > cap) {
    ++cutShort;
    count = cap;
  }
  return syscall(SYS_pread64, fd, buffer, count, offset);
}

namespace dorvs {
namespace {

class ShortReadTest : public ::testing::Test {
protected:
  ShortReadTest() { readCap = 1000; }
  ~ShortReadTest() override {
    readCap = 0;
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_ = testing::freshTempDir("dorvs-short-reads");
};

TEST_F(ShortReadTest, ReadsAFileWholeThroughShortReads) {
  std::string content;
  for (int i = 0; i < 5000; ++i) {
    content += static_cast<char>('a' + i % 26);
  }
  const auto path = (dir_ / "f.txt").string();
  std::ofstream(path, std::ios::binary) << content;
  const FileSource source(path);

  std::string read(5000, '\0');
  source.readExactly(0, read.data(), read.size());
  EXPECT_EQ(read, content);
  EXPECT_NO_THROW(source.checkUnchanged());

  MultipartBody body("dorvs-form-boundary0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO",
                     "text/plain", source);
  std::string whole(body.contentLength(), '\0');
  EXPECT_EQ(body.read(whole.data(), whole.size()), whole.size());
  EXPECT_EQ(whole.substr(body.fileOffset(), content.size()), content);
  EXPECT_GT(cutShort.load(), 0);
}

} // namespace
} // namespace dorvs
