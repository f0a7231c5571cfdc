/*
 * Checks how a stored object's size and ETag are weighed against a local file, with the verdict
 * same, different or unknown. compareContent works on digests already taken, so its tests pass
 * made-up ones; compareWithFile reads the file when a digest could settle the answer, so its tests
 * write real files to scratch folders. Both depend on part sizes, as a multipart ETag carries a
 * part count and a digest that change with how the file was cut. ResumableParts is tested apart:
 * it is told where patches ended and says whether the parts can be known.
 */
#include "files/file_digest.hpp"
#include "files/file_read_error.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "storage/stored_content.hpp"
#include "tests/support/scratch.hpp"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace dorvs {
namespace {

// Kept in 64 bits so that the products below do not wrap: 10000 * 5 * mib is 52,428,800,000, more
// than 32 bits hold.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::string quoted(const std::string& text) {
  return '"' + text + '"';
}

// Gives the verdict as a word, so that a failed EXPECT_STREQ prints it in place of the enum's raw
// value.
const char* nameOf(SameContent verdict) {
  switch (verdict) {
  case SameContent::same:
    return "same";
  case SameContent::different:
    return "different";
  case SameContent::unknown:
    return "unknown";
  }
  return "?";
}

// The ETag's part count picks the digests that may match. 20 MiB is 3 whole parts of 6 MiB and a
// rest, so 4, and also 4 parts of 5 MiB: for "-4" a match with either digest is same.
TEST(CompareContentTest, ComparesQuotedMd5sAndTheMultipartEtagsOfEachPartSize) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string six = "6666666666666666aaaaaaaaaaaaaaaa";     // 6 MiB parts: 4
  const std::string five = "5555555555555555bbbbbbbbbbbbbbbb";    // 5 MiB parts: 4
  const std::string sixteen = "1616161616161616cccccccccccccccc"; // 16 MiB parts: 2
  const std::string eight = "8888888888888888dddddddddddddddd";   // 8 MiB parts: 3
  const std::string one = "1111111111111111eeeeeeeeeeeeeeee";     // 50 and 64 MiB: 1
  const std::string other = "00000000000000000000000000000000";
  // A file of 20 MiB with the digests a read of it took for the compared part sizes.
  const ContentDigest file{20 * mib,
                           md5,
                           {{6 * mib, 4, six},
                            {16 * mib, 2, sixteen},
                            {5 * mib, 4, five},
                            {8 * mib, 3, eight},
                            {50 * mib, 1, one},
                            {64 * mib, 1, one}}};
  const std::optional<std::uint64_t> size = 20 * mib;
  // A row is different when the sizes differ, or when the digests cover the ETag's form and part
  // count but have other hex. With "-2" the hex of six meets the 16 MiB entry and is different;
  // with "-7" it meets no entry and is unknown. "-04" is unknown although 4 is a known count.
  const struct {
    std::optional<std::uint64_t> size;
    std::optional<std::string> etag;
    SameContent expected;
  } cases[] = {
      {size, quoted(md5), SameContent::same},
      {size, quoted("0123456789ABCDEF0123456789ABCDEF"), SameContent::same},
      {size, quoted(other), SameContent::different},
      {size, quoted(six + "-4"), SameContent::same},
      {size, quoted(five + "-4"), SameContent::same}, // two part sizes give 4 parts
      {size, quoted(sixteen + "-2"), SameContent::same},
      {size, quoted("1616161616161616CCCCCCCCCCCCCCCC-2"), SameContent::same},
      {size, quoted(eight + "-3"), SameContent::same},
      {size, quoted(one + "-1"), SameContent::same},
      {size, quoted(other + "-4"), SameContent::different},
      {size, quoted(six + "-2"), SameContent::different}, // 16 MiB parts of other bytes
      {size, quoted(six + "-7"), SameContent::unknown},   // no part size gives 7 parts
      {size, quoted(six + "-0"), SameContent::unknown},
      {size, quoted(six + "-04"), SameContent::unknown},
      {size, quoted(six + "-"), SameContent::unknown},
      {size, quoted(six + "-10001"), SameContent::unknown},
      {size, quoted(six + "+4"), SameContent::unknown},
      {size, "W/" + quoted(md5), SameContent::unknown},
      {size, std::nullopt, SameContent::unknown},
      {size, md5, SameContent::unknown},                                        // not quoted
      {size, quoted("0123456789abcdef0123456789abcdeg"), SameContent::unknown}, // not hex
      {size, quoted(md5.substr(2)), SameContent::unknown},
      {size, quoted(""), SameContent::unknown},
      {21 * mib, quoted(md5), SameContent::different}, // sizes first
      {21 * mib, quoted(six + "-4"), SameContent::different},
      {21 * mib, std::nullopt, SameContent::different},
      {std::nullopt, quoted(md5), SameContent::different},
  };
  for (const auto& example : cases) {
    EXPECT_STREQ(nameOf(compareContent({example.size, example.etag}, file)),
                 nameOf(example.expected))
        << example.size.value_or(0) << " " << example.etag.value_or("(none)");
  }
}

// S3 makes up to 10,000 parts: an ETag of that many is compared like any other.
TEST(CompareContentTest, ComparesTheMostPartsS3Makes) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::uint64_t size = 10000 * 5 * mib;
  const ContentDigest file{size, std::string(32, 'f'), {{5 * mib, 10000, hex}}};
  EXPECT_EQ(compareContent({size, quoted(hex + "-10000")}, file), SameContent::same);
}

// The end check of a resumable upload takes what is not known to differ on its size.
TEST(CompareContentTest, TakesOnTheSizeWhatTheEndCheckCannotCompare) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  // The empty list holds no part size, so a multipart ETag has nothing to be compared with and
  // comes out unknown.
  const ContentDigest sent{3, md5, {}};
  const struct {
    std::optional<std::uint64_t> size;
    std::optional<std::string> etag;
    bool holds;
  } cases[] = {
      {3, quoted(md5), true},
      {3, "\"900150983CD24FB0D6963F7D28E17F72\"", true},
      {3, "\"900150983cd24fb0d6963f7d28e17f73\"", false}, // other bytes
      {4, quoted(md5), false},                            // another size
      {std::nullopt, quoted(md5), false},
      // A multipart ETag whose parts were not digested: its size alone tells.
      {3, "\"0a1b2c3d4e5f60718293a4b5c6d7e8f9-3\"", true},
      {4, "\"0a1b2c3d4e5f60718293a4b5c6d7e8f9-3\"", false},
      {3, "\"0a1b2c3d4e5f60718293a4b5c6d7e8-3\"", true}, // as long as a quoted MD5
      {3, std::nullopt, true},
      {3, md5, true},                                    // not quoted
      {3, "W/" + quoted(md5), true},                     // weak
      {3, "\"900150983cd24fb0d6963f7d28e17f7g\"", true}, // not hex
  };
  for (const auto& example : cases) {
    EXPECT_EQ(compareContent({example.size, example.etag}, sent) != SameContent::different,
              example.holds)
        << example.size.value_or(0) << " " << example.etag.value_or("(none)");
  }
}

// In these rows a part is the least multiple of the chunk that reaches 5 MiB: 1 MiB takes 5
// chunks, 2 MiB takes 3 (6 MiB), 4 MiB takes 2 (8 MiB), and from 5 MiB on a chunk is a part by
// itself.
TEST(CompareContentTest, ComparesTheChunksPartsAndTheOtherClientsOnes) {
  const struct {
    std::uint64_t chunk;
    std::uint64_t part;
  } chunks[] = {{1 * mib, 5 * mib}, {2 * mib, 6 * mib}, {3 * mib, 6 * mib}, {4 * mib, 8 * mib},
                {5 * mib, 5 * mib}, {6 * mib, 6 * mib}, {7 * mib, 7 * mib}, {64 * mib, 64 * mib}};
  for (const auto& example : chunks) {
    EXPECT_EQ(resumablePartSize(example.chunk), example.part) << example.chunk;
  }
  EXPECT_EQ(comparedPartSizes(6 * mib),
            (std::vector<std::uint64_t>{6 * mib, 16 * mib, 5 * mib, 8 * mib, 50 * mib, 64 * mib}));
  // 1 MiB chunks make 5 MiB parts, a size the list has anyway: it moves to the front and is not
  // repeated. The vectors are compared in order.
  EXPECT_EQ(comparedPartSizes(1 * mib),
            (std::vector<std::uint64_t>{5 * mib, 16 * mib, 8 * mib, 50 * mib, 64 * mib}));
}

// A file of 6 MiB and 5 bytes: two parts of 6 or 5 MiB, one of 8, 16, 50 or 64 MiB.
class CompareWithFileTest : public ::testing::Test {
protected:
  // Members are initialised in the order declared: path_ needs both scratch_ and bytes_, so they
  // must stay above it.
  const testing::ScratchFolder scratch_{"dorvs-stored-content"};
  const std::string bytes_ = testing::patterned(static_cast<std::size_t>(6 * mib + 5));
  const std::string path_ = scratch_.write("file", bytes_);
  const std::uint64_t size_ = bytes_.size();
};

// The expected ETags come from contentDigestOf itself, so this checks that compareWithFile agrees
// with it, not that either computes the right digest.
TEST_F(CompareWithFileTest, ReadsTheFileOnceForTheDigestsTheEtagNeeds) {
  const FileSource file(path_);
  const auto digests = contentDigestOf(file, {6 * mib, 5 * mib, 8 * mib});
  const auto& md5 = digests.md5;
  // multipart follows the order of the part sizes asked for above: index 0 is 6 MiB, 1 is 5 MiB
  // and 2 is 8 MiB.
  const auto& six = digests.multipart[0].hex;
  const auto& five = digests.multipart[1].hex;
  const auto& one = digests.multipart[2].hex;
  // With "-2" the plain MD5 is held against the 6 and 5 MiB digests and differs from both. No
  // compared part size cuts this file into 3, so "-3" is unknown.
  const struct {
    std::string etag;
    SameContent expected;
  } cases[] = {
      {quoted(md5), SameContent::same},
      {quoted(six + "-2"), SameContent::same},
      {quoted(five + "-2"), SameContent::same},
      {quoted(one + "-1"), SameContent::same},
      {quoted(md5 + "-2"), SameContent::different},
      {quoted(md5 + "-1"), SameContent::different},
      {quoted(six + "-3"), SameContent::unknown},
  };
  for (const auto& example : cases) {
    EXPECT_STREQ(nameOf(compareWithFile(file, {size_, example.etag}, 6 * mib)),
                 nameOf(example.expected))
        << example.etag;
  }
  // With 1 MiB chunks the resumable upload's parts are of 5 MiB, as the service joins them.
  EXPECT_EQ(compareWithFile(file, {size_, quoted(five + "-2")}, 1 * mib), SameContent::same);
  // 6 MiB is not among the sizes compared for 1 MiB chunks, but 5 MiB also gives 2 parts, so the
  // verdict is different and not unknown.
  EXPECT_EQ(compareWithFile(file, {size_, quoted(six + "-2")}, 1 * mib), SameContent::different);
}

TEST_F(CompareWithFileTest, ReadsNothingWhenNoDigestCanTell) {
  const FileSource file(path_);
  // The source must be opened before this. The temporary stream closes at the end of the
  // statement, so the extra byte is in the file before the comparisons start, and a verdict
  // without FileReadError shows that they did not read.
  std::ofstream(path_, std::ios::binary | std::ios::app) << "d"; // a read would fail now
  const auto someHex = std::string(32, 'a');
  EXPECT_EQ(compareWithFile(file, {size_ + 1, quoted(someHex)}, 6 * mib), SameContent::different);
  EXPECT_EQ(compareWithFile(file, {size_, quoted(someHex + "-3")}, 6 * mib), SameContent::unknown);
  EXPECT_EQ(compareWithFile(file, {size_, "W/" + quoted(someHex)}, 6 * mib), SameContent::unknown);
  EXPECT_EQ(compareWithFile(file, {size_, std::nullopt}, 6 * mib), SameContent::unknown);
  // The counterpart of the checks above: size and ETag form both fit, so the digest has to be
  // read, and the throw shows that the append does make a read fail.
  EXPECT_THROW(compareWithFile(file, {size_, quoted(someHex)}, 6 * mib), FileReadError);
}

// A file of a whole number of parts: 10 MiB is two parts of 5 MiB, none of three.
TEST(CompareWithWholePartsTest, CountsAFileOfWholePartsAsThoseParts) {
  const testing::ScratchFolder scratch{"dorvs-stored-content"};
  const FileSource file(
      scratch.write("file", testing::patterned(static_cast<std::size_t>(10 * mib))));
  const auto five = contentDigestOf(file, {5 * mib}).multipart[0].hex;
  EXPECT_EQ(compareWithFile(file, {10 * mib, quoted(five + "-2")}, 6 * mib), SameContent::same);
  // Adding a part for the rest when there is none would count 3 parts of 5 MiB and make this
  // different. 6 and 8 MiB give 2 parts and the larger sizes 1, so nothing gives 3.
  EXPECT_EQ(compareWithFile(file, {10 * mib, quoted(five + "-3")}, 6 * mib), SameContent::unknown);
}

// An end between two edges does no harm while less than 5 MiB has gathered since the last edge.
// With 6 MiB parts, 9 MiB is 3 MiB past an edge and is joined to the next patch; 11 MiB and a byte
// is over 5 MiB past it and has made a part.
TEST(ResumablePartsTest, KnowsThePartsOnlyWhenEveryPatchEndedWhereThePartSizeSays) {
  // Repeating an end changes nothing, but falling back to a lower one loses the parts. So does
  // missing the upload's start, and after a forget later ends do not help until a restart.
  const struct {
    const char* what;
    std::uint64_t partSize;
    std::vector<std::uint64_t> ends; // of 20 MiB; 0 restarts the upload, 1 forgets
    bool onEdges;
  } cases[] = {
      {"chunks", 6 * mib, {0, 6 * mib, 12 * mib, 18 * mib, 20 * mib}, true},
      {"a short cut is joined to the next",
       6 * mib,
       {0, 6 * mib, 9 * mib, 12 * mib, 18 * mib, 20 * mib},
       true},
      {"a cut that made a part", 6 * mib, {0, 6 * mib, 11 * mib + 1, 12 * mib, 20 * mib}, false},
      {"told again", 6 * mib, {0, 6 * mib, 6 * mib, 12 * mib, 18 * mib, 20 * mib}, true},
      {"fallen back", 6 * mib, {0, 12 * mib, 6 * mib, 12 * mib, 18 * mib, 20 * mib}, false},
      {"an earlier run's", 6 * mib, {12 * mib, 18 * mib, 20 * mib}, false},
      {"forgotten", 6 * mib, {0, 6 * mib, 1, 12 * mib, 18 * mib, 20 * mib}, false},
      {"made again", 6 * mib, {0, 6 * mib, 1, 0, 6 * mib, 12 * mib, 18 * mib, 20 * mib}, true},
      {"chunks of 4 joined in pairs",
       8 * mib,
       {0, 4 * mib, 8 * mib, 12 * mib, 16 * mib, 20 * mib},
       true},
      {"chunks of 4 cut into a part of 5",
       8 * mib,
       {0, 4 * mib, 5 * mib, 8 * mib, 16 * mib, 20 * mib},
       false},
      {"a last part too long", 8 * mib, {0, 8 * mib, 20 * mib}, false},
      {"a last part of the whole part size",
       5 * mib,
       {0, 5 * mib, 10 * mib, 15 * mib, 20 * mib},
       true},
  };
  for (const auto& example : cases) {
    // Made anew for each row, since what it has noted carries over from call to call. A row
    // without a leading 0 thus tests it before any restart.
    ResumableParts parts(example.partSize, 20 * mib);
    for (const auto end : example.ends) {
      if (end == 0) {
        parts.restart();
      } else if (end == 1) {
        parts.forget();
      } else {
        parts.noteEnd(end);
      }
    }
    EXPECT_EQ(parts.onEdges(), example.onEdges) << example.what;
  }
}

} // namespace
} // namespace dorvs
