/*
 * Exercises FileSource on real files: opening, reading at an offset, noticing changes and giving
 * the descriptor back. readExactly fills a buffer or throws, and checkUnchanged is called after
 * the reads to tell whether the file is still as it was when opened. Trouble comes as a
 * FileReadError, whose what() joins the path and the reason, while reason() gives the reason
 * alone.
 */
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvs {
namespace {

class FileSourceTest : public ::testing::Test {
protected:
  std::string write(const std::string& name, const std::string& bytes) const {
    return scratch_.write(name, bytes);
  }

  // Returns the FileReadError that opening path raises.
  static FileReadError refusal(const std::string& path) {
    try {
      FileSource{path};
    } catch (const FileReadError& error) {
      return error;
    }
    // Reached only when the file opened. The error returned has an empty reason, so the caller's
    // comparison fails as well.
    ADD_FAILURE() << "read " << path;
    return FileReadError(path, "");
  }

  const testing::ScratchFolder scratch_{"dorvs-file-source"};
};

// Reads the whole file in chunks of the given size, as a request does.
std::string readInChunks(const FileSource& file, std::size_t chunk) {
  std::string bytes(file.size(), '\0');
  for (std::uint64_t offset = 0; offset < file.size(); offset += chunk) {
    // The last chunk is cut to what is left: 1048579 bytes in chunks of 1000 end with a read of
    // 579 at offset 1048000.
    const auto count = std::min<std::uint64_t>(chunk, file.size() - offset);
    file.readExactly(offset, bytes.data() + offset, count);
  }
  return bytes;
}

TEST_F(FileSourceTest, ReadsEveryByteUnchangedInAnyChunkSize) {
  std::string bytes;
  // Three bytes over 1 MiB, so each chunk size below ends with a partial chunk.
  for (int i = 0; i < (1 << 20) + 3; ++i) {
    // The product alone repeats every 256 bytes; the shifted index changes the pattern from one
    // such block to the next, so a read from a neighbouring block shows.
    bytes += static_cast<char>((i * 131) ^ (i >> 8));
  }
  const FileSource file(write("scene.bin", bytes));
  EXPECT_EQ(file.size(), bytes.size());
  for (const std::size_t chunk : {1u << 19, 4096u, 1000u}) {
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both megabytes on a failure.
    EXPECT_TRUE(readInChunks(file, chunk) == bytes) << chunk;
  }
  // Reading may move the access time, which must not count as a change.
  EXPECT_NO_THROW(file.checkUnchanged());

  std::string allValues;
  for (int c = 0; c < 256; ++c) {
    allValues += static_cast<char>(c);
  }
  EXPECT_EQ(readInChunks(FileSource(write("bytes", allValues)), 7), allValues);
}

TEST_F(FileSourceTest, AnEmptyFileIsUnchangedAsLongAsNothingIsWritten) {
  const auto path = write("empty.json", "");
  const FileSource file(path);
  EXPECT_EQ(file.size(), 0u);
  EXPECT_NO_THROW(file.checkUnchanged());
  // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
  // the file before the check.
  std::ofstream(path, std::ios::app) << "late";
  EXPECT_THROW(file.checkUnchanged(), FileReadError);
}

TEST_F(FileSourceTest, AFileThatShrankEndsItsReadWithTheReason) {
  const auto path = write("short.bin", std::string(5000, 'x'));
  const FileSource file(path);
  std::filesystem::resize_file(path, 10);
  std::string buffer(5000, '\0');
  try {
    // Asks for 5000 bytes where 10 are left; the shortfall has to throw, not pass as a short read.
    file.readExactly(0, buffer.data(), buffer.size());
    ADD_FAILURE() << "read past the new end";
  } catch (const FileReadError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot read " + path +
                  ": The file changed while it was sent, so the request was cut off before its "
                  "end and nothing is stored");
  }
}

// Puts the modification time the file had back, as touch -r, cp -p and tar do.
void setModificationTime(const std::string& path, const struct stat& before) {
  // utimensat takes the access time first, then the modification time. The call itself moves the
  // status change time to now, and that one cannot be set back this way.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Both files end at 10 bytes with a modification time put back. One has ten letters written over
// its digits in place, since opening with in and out does not truncate; the other grows to 14
// bytes and is cut back.
TEST_F(FileSourceTest, AChangeIsCaughtThoughItsModificationTimeIsSetBack) {
  const auto appended = write("appended.bin", "0123456789");
  const auto rewritten = write("rewritten.bin", "0123456789");
  // Both are opened before anything is changed, so that the changes fall between the opening and
  // the check.
  const FileSource appendedFile(appended);
  const FileSource rewrittenFile(rewritten);
  struct stat before {};
  ASSERT_EQ(::stat(appended.c_str(), &before), 0);
  // Same size, same modification time: only the status change time tells.
  std::ofstream(rewritten, std::ios::in | std::ios::out | std::ios::binary) << "ABCDEFGHIJ";
  setModificationTime(rewritten, before);
  // Appended, cut back to the size it had, and its time put back.
  std::ofstream(appended, std::ios::app) << "late";
  std::filesystem::resize_file(appended, 10);
  setModificationTime(appended, before);
  for (const auto* file : {&appendedFile, &rewrittenFile}) {
    struct stat now {};
    ASSERT_EQ(::stat(file->path().c_str(), &now), 0);
    // Makes sure the size and time give nothing away; otherwise a refusal would not show that the
    // status change time was looked at.
    ASSERT_EQ(now.st_size, before.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    try {
      file->checkUnchanged();
      ADD_FAILURE() << file->path() << " taken for unchanged";
    } catch (const FileReadError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read " + file->path() +
                    ": The file changed while it was sent, so the request was cut off before its "
                    "end and nothing is stored");
    }
  }
}

TEST_F(FileSourceTest, AFileWhoseReportedSizeIsNotItsContentIsSaidToBeSo) {
  // The kernel reports a size of 0 for this file, and makes up its lines as it is read.
  const FileSource file("/proc/self/status");
  // A size of 0 leaves no bytes to ask for, so checkUnchanged has to tell this file from a truly
  // empty one, which passes.
  ASSERT_EQ(file.size(), 0u);
  try {
    file.checkUnchanged();
    ADD_FAILURE() << "took /proc/self/status for an empty file";
  } catch (const FileReadError& error) {
    EXPECT_EQ(error.reason(),
              "The file's reported size is not its content, as with files under /proc and /sys, "
              "so the request was cut off before its end and nothing is stored");
  }
}

TEST_F(FileSourceTest, RefusesMissingFilesAndDirectoriesWithTheSystemsReason) {
  const auto missing = (scratch_.path() / "missing.json").string();
  const auto error = refusal(missing);
  EXPECT_EQ(error.reason(), "No such file or directory");
  EXPECT_EQ(std::string(error.what()), "Cannot read " + missing + ": No such file or directory");

  EXPECT_EQ(refusal(scratch_.path().string()).reason(), "Is a directory");
  EXPECT_EQ(refusal(write("plain", "x") + "/below").reason(), "Not a directory");
}

TEST_F(FileSourceTest, RefusesAFifoWithoutWaitingForAWriter) {
  const auto fifo = (scratch_.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(20); // an open that waits for a writer would wait for ever: end the run instead
  EXPECT_EQ(refusal(fifo).reason(), "Not a regular file");
  ::alarm(0);
}

// Returns how many descriptors the process holds open.
std::size_t openDescriptors() {
  // The iterator's own descriptor on the folder is counted too. Every count includes it, so only
  // the difference between two counts has a meaning.
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST_F(FileSourceTest, LeavesNoDescriptorOpenWhenRefusedOrDone) {
  const auto fifo = (scratch_.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto path = write("a.json", "{}");
  const auto before = openDescriptors();
  {
    const FileSource file(path);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
  // Both can be opened for reading, unlike a missing file, so a refusal may come with a descriptor
  // already in hand that must be closed.
  for (const auto& refused : {scratch_.path().string(), fifo}) {
    refusal(refused);
    EXPECT_EQ(openDescriptors(), before) << refused;
  }
}

TEST_F(FileSourceTest, RefusesAFileItMayNotRead) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  const auto path = write("secret.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(refusal(path).reason(), "Permission denied");
}

} // namespace
} // namespace dorvs
