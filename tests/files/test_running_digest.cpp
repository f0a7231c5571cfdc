#include "files/file_digest.hpp"
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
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

// The multipart digest the plain way, from the whole MD5 of each part's own bytes.
std::string referenceParts(const std::string& bytes, std::uint64_t partSize) {
  std::string binaryDigests;
  for (std::uint64_t start = 0; start < bytes.size() || start == 0; start += partSize) {
    RunningDigest part;
    const auto count = std::min<std::uint64_t>(partSize, bytes.size() - start);
    part.add(0, bytes.data() + start, static_cast<std::size_t>(count));
    const auto hex = part.hex();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      binaryDigests += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    if (bytes.empty()) {
      break;
    }
  }
  RunningDigest ofParts;
  ofParts.add(0, binaryDigests.data(), binaryDigests.size());
  return ofParts.hex();
}

TEST_F(RunningDigestTest, GivesEachPartSizesMultipartDigestInTheSamePass) {
  const std::uint64_t size = content.size();
  // Part sizes that end inside the first window, on a catching-up piece's edge, past the
  // file, exactly at its end (one part each), and in many small parts.
  const std::vector<std::uint64_t> partSizes = {1000, 256 * 1024, 4 * size, size, 7, 1000};
  const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> cases = {
      {{0, size}},
      {{0, 999}, {0, 1001}, {1001, 300000}, {250000, size}},
      {{0, 1}, {1, 2}, {2, 1000}, {1000, 2000}, {2000, size}},
  };
  const FileSource file(path_);
  for (const auto& windows : cases) {
    RunningDigest digest(partSizes);
    for (const auto& [offset, end] : windows) {
      send(digest, offset, end);
    }
    const auto got = digest.digest();
    EXPECT_EQ(got.size, size);
    EXPECT_EQ(got.md5, md5Hex(file));
    ASSERT_EQ(got.multipart.size(), 5u); // 1000 is asked twice
    for (const auto& parts : got.multipart) {
      EXPECT_EQ(parts.parts, (size + parts.partSize - 1) / parts.partSize) << parts.partSize;
      EXPECT_EQ(parts.hex, referenceParts(content, parts.partSize)) << parts.partSize;
    }
  }
  // Resumed: the bytes an earlier run sent are caught up from the file, then sent on.
  RunningDigest resumed(partSizes);
  resumed.catchUpFrom(file, 300001);
  send(resumed, 200000, size);
  EXPECT_EQ(resumed.digest().multipart[1].hex, referenceParts(content, 256 * 1024));
  // Nothing hashed yet: one empty part; exactly one part's bytes: still one part.
  RunningDigest empty({10});
  EXPECT_EQ(empty.digest().multipart[0].parts, 1u);
  EXPECT_EQ(empty.digest().multipart[0].hex, referenceParts("", 10));
  RunningDigest whole({3});
  whole.add(0, "abcdef", 6);
  EXPECT_EQ(whole.digest().multipart[0].parts, 2u);
  EXPECT_EQ(whole.digest().multipart[0].hex, referenceParts("abcdef", 3));
  EXPECT_THROW(RunningDigest({0}), std::invalid_argument);
}

TEST_F(RunningDigestTest, RefusesToCatchUpFromAFileThatChanged) {
  const FileSource file(path_);
  std::ofstream(path_, std::ios::binary | std::ios::app) << "d";
  RunningDigest digest;
  EXPECT_THROW(digest.catchUpFrom(file, 1000), FileReadError);
}

} // namespace
} // namespace dorvs
