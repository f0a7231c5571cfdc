#include "files/file_digest.hpp"
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "storage/file_window.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/storage_server.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace dorvs {
namespace {

const std::string content = testing::patterned(3000);

// Reads the whole body through a buffer of piece bytes, as the transport does.
std::string readAll(FileWindowBody& body, std::size_t piece) {
  std::string read;
  std::string buffer(piece, '\0');
  while (const auto count = body.read(buffer.data(), buffer.size())) {
    read.append(buffer.data(), count);
  }
  return read;
}

class FileWindowTest : public ::testing::Test {
protected:
  // Changes the file after it was opened: one more byte at its end.
  void change() const { std::ofstream(path_, std::ios::binary | std::ios::app) << "x"; }

  const testing::ScratchFolder scratch_{"dorvs-window"};
  const std::string path_ = scratch_.write("file", content);
};

TEST_F(FileWindowTest, GivesExactlyTheWindowsBytes) {
  const FileSource file(path_);
  // (begin, end, the size of the buffer the transport reads through)
  const struct {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t piece;
  } cases[] = {
      {0, 3000, 4096},  {0, 1000, 7},    {1000, 2000, 1000},
      {1999, 3000, 64}, {2999, 3000, 1}, {1500, 1500, 16}, // empty
  };
  for (const auto& window : cases) {
    RunningDigest digest;
    digest.catchUpFrom(file, window.begin);
    FileWindowBody body(file, digest, window.begin, window.end);
    EXPECT_EQ(body.contentLength(), window.end - window.begin);
    EXPECT_EQ(body.contentType(), "application/offset+octet-stream");
    EXPECT_EQ(readAll(body, window.piece), content.substr(window.begin, window.end - window.begin))
        << window.begin << " to " << window.end;
    EXPECT_EQ(digest.hashed(), window.end);
    // Progress counts what the service holds before the window, and no more than the window.
    EXPECT_EQ(body.progressAt(5).fileBytesSent,
              window.begin + std::min<std::uint64_t>(5, window.end - window.begin));
    EXPECT_EQ(body.progressAt(1 << 20).fileBytesSent, window.end);
    EXPECT_EQ(body.progressAt(0).fileBytesTotal, content.size());
  }
}

TEST_F(FileWindowTest, RefusesAWindowOutsideItsFile) {
  const FileSource file(path_);
  RunningDigest digest;
  EXPECT_THROW(FileWindowBody(file, digest, 0, 3001), std::invalid_argument);
  EXPECT_THROW(FileWindowBody(file, digest, 2000, 1999), std::invalid_argument);
  EXPECT_NO_THROW(FileWindowBody(file, digest, 3000, 3000));
}

TEST_F(FileWindowTest, HashesEachByteOnceWhenRewound) {
  const FileSource file(path_);
  RunningDigest digest;
  FileWindowBody first(file, digest, 0, 2000);
  std::string buffer(700, '\0');
  ASSERT_EQ(first.read(buffer.data(), buffer.size()), 700u);
  first.rewind();
  EXPECT_EQ(readAll(first, 512), content.substr(0, 2000));
  // Sent again from a lower offset, as after a short offset.
  FileWindowBody again(file, digest, 1500, 3000);
  EXPECT_EQ(readAll(again, 4096), content.substr(1500));
  EXPECT_EQ(digest.hex(), md5Hex(file));
}

TEST_F(FileWindowTest, HandsOverNoByteOfAChunkAfterTheFileChanged) {
  // A window at the file's start, and two further on, one of them ending with the file.
  for (const std::uint64_t begin : {0, 1000, 2500}) {
    const FileSource file(path_);
    RunningDigest digest;
    digest.catchUpFrom(file, begin);
    FileWindowBody body(file, digest, begin, begin + 500);
    change();
    std::string buffer(64, '\0');
    EXPECT_THROW(body.read(buffer.data(), buffer.size()), FileReadError) << begin;
    EXPECT_EQ(digest.hashed(), begin);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
}

TEST_F(FileWindowTest, HoldsBackTheFilesLastByteAfterAChange) {
  for (const std::uint64_t begin : {0, 2000}) {
    const FileSource file(path_);
    RunningDigest digest;
    digest.catchUpFrom(file, begin);
    FileWindowBody body(file, digest, begin, content.size());
    std::string buffer(content.size() - begin - 1, '\0');
    ASSERT_EQ(body.read(buffer.data(), buffer.size()), buffer.size());
    change();
    EXPECT_THROW(body.read(buffer.data(), 1), FileReadError) << begin;
    EXPECT_LT(digest.hashed(), content.size());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
}

} // namespace
} // namespace dorvs
