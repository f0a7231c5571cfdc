#include "files/file_digest.hpp"
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "tests/support/scratch.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dorvs {
namespace {

// Catching up reads 256 KiB at a time, so this ends a few bytes into a third piece.

const std::string content = testing::patterned(2 * 256 * 1024 + 5);

class RunningDigestTest : public ::testing::Test {
protected:
  const testing::ScratchFolder scratch_{"dorvs-running"};
  const std::string path_ = scratch_.write("file", content);
};

// Feeds the content's bytes from offset to end, as a request sends them.
void send(RunningDigest& digest, std::uint64_t offset, std::uint64_t end) {
  digest.add(offset, content.data() + offset, static_cast<std::size_t>(end - offset));
}

TEST_F(RunningDigestTest, HashesEachByteOnceWhateverIsSentAgain) {
  const std::uint64_t size = content.size();
  // Each case is the windows sent one after another, as (offset, end).
  const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> cases = {
      {{0, size}},
      {{0, 1000}, {1000, size}},
      {{0, 1000}, {400, 2000}, {2000, size}},          // sent again from a lower offset
      {{0, 1000}, {0, 1000}, {1000, 1000}, {0, size}}, // all again, and an empty window
      {{0, 70000}, {10, 20}, {65536, size}},           // a window wholly below
      {{0, 1}, {1, 2}, {0, 3}, {3, size}},
  };
  const FileSource file(path_);
  const auto whole = md5Hex(file);
  for (const auto& windows : cases) {
    RunningDigest digest;
    for (const auto& [offset, end] : windows) {
      send(digest, offset, end);
    }
    EXPECT_EQ(digest.hashed(), size);
    EXPECT_EQ(digest.hex(), whole) << windows.size() << " windows";
  }
}

TEST_F(RunningDigestTest, RefusesAGapAboveWhatIsHashed) {
  RunningDigest digest;
  send(digest, 0, 100);
  EXPECT_THROW(send(digest, 101, 200), std::logic_error);
  EXPECT_EQ(digest.hashed(), 100u);
}

TEST_F(RunningDigestTest, GivesTheDigestSoFarAndGoesOn) {
  RunningDigest digest;
  EXPECT_EQ(digest.hex(), "d41d8cd98f00b204e9800998ecf8427e");
  digest.add(0, "abc", 3);
  EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
  digest.add(3, "def", 3);
  EXPECT_EQ(digest.hex(), "e80b5017098950fc58aad83c8c14978e"); // abcdef
}

TEST_F(RunningDigestTest, CatchesUpFromTheFileWhenResuming) {
  const FileSource file(path_);
  const std::uint64_t size = content.size();
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{256 * 1024},
                                     std::uint64_t{256 * 1024 + 3}, size - 1, size}) {
    RunningDigest digest;
    digest.catchUpFrom(file, offset);
    EXPECT_EQ(digest.hashed(), offset);
    digest.catchUpFrom(file, offset / 2); // below: nothing more to read
    send(digest, offset / 2, size);
    EXPECT_EQ(digest.hex(), md5Hex(file)) << offset;
  }
  RunningDigest digest;
  send(digest, 0, 10);
  digest.catchUpFrom(file, 300000); // from what is hashed on
  send(digest, 300000, size);
  EXPECT_EQ(digest.hex(), md5Hex(file));
  EXPECT_THROW(RunningDigest().catchUpFrom(file, size + 1), std::logic_error);
}

TEST_F(RunningDigestTest, RefusesToCatchUpFromAFileThatChanged) {
  const FileSource file(path_);
  std::ofstream(path_, std::ios::binary | std::ios::app) << "d";
  RunningDigest digest;
  EXPECT_THROW(digest.catchUpFrom(file, 1000), FileReadError);
}

} // namespace
} // namespace dorvs
