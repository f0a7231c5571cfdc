/*
 * Drives PathInput, which cuts a stream of bytes into paths at each NUL, and openPathsFrom, which
 * makes one from a setting. The caller alternates: take() hands out a finished path or nothing,
 * readPiece() then fetches more bytes, and ended() turns true once the end is read and the paths
 * are taken. A path over longestInputPath comes as its start alone, marked tooLong, and its
 * remaining bytes are dropped.
 */
#include "common/settings_error.hpp"
#include "files/file_read_error.hpp"
#include "files/path_input.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/scratch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using namespace std::string_literals;

// A path as the test expects it: its bytes, and whether they are only its start.
struct Expected {
  std::string path;
  bool tooLong = false;
};

bool operator==(const InputPath& a, const Expected& b) {
  return a.path == b.path && a.tooLong == b.tooLong;
}

class PathInputTest : public ::testing::Test {
protected:
  // Opens a file of the bytes as an input read in pieces of pieceBytes.
  PathInput inputOf(const std::string& bytes, std::size_t pieceBytes = inputPieceBytes) const {
    const auto path = scratch_.write("paths-" + std::to_string(++files_), bytes);
    // The descriptor passes to the PathInput; the text after it is what error messages call the
    // input.
    return PathInput(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), "the paths", pieceBytes);
  }

  // Takes every path of the input, reading it piece by piece.
  static std::vector<InputPath> everyPath(PathInput& input) {
    std::vector<InputPath> paths;
    // The limit keeps an input that never ends from hanging the test. Each turn takes one path or
    // reads one piece, so with pieces of one byte every byte costs a turn.
    for (int reads = 0; reads < 100000 && !input.ended(); ++reads) {
      if (auto path = input.take()) {
        paths.push_back(std::move(*path));
      } else {
        input.readPiece();
      }
    }
    EXPECT_TRUE(input.ended());
    return paths;
  }

  testing::ScratchFolder scratch_{"dorvs-path-input"};
  // Mutable because inputOf is const; counting up gives each input a file of its own.
  mutable int files_ = 0;
};

// A NUL ends a path rather than separating two: "a\0" is one path with no empty one after it, "\0"
// is one empty path, and no bytes at all are no path.
TEST_F(PathInputTest, SplitsTheInputAtEachNul) {
  const std::string longest(longestInputPath, 'x');
  // (case, the input's bytes, the paths read from it)
  const struct {
    const char* what;
    // Literals with a NUL inside need the s suffix, or the string would stop at the first NUL.
    std::string bytes;
    std::vector<Expected> paths;
  } cases[] = {
      {"each path ended", "a.json\0b/c.txt\0"s, {{"a.json"}, {"b/c.txt"}}},
      {"the last without its NUL", "a.json\0b/c.txt"s, {{"a.json"}, {"b/c.txt"}}},
      {"nothing", "", {}},
      {"one NUL: one empty path", "\0"s, {{""}}},
      {"empty paths between others", "a\0\0b\0\0"s, {{"a"}, {""}, {"b"}, {""}}},
      {"blanks and line feeds are part of a path", " a b\n\0"s, {{" a b\n"}}},
      {"one byte under the longest", longest.substr(1) + '\0', {{longest.substr(1)}}},
      {"the longest, held whole", longest + '\0' + "a", {{longest}, {"a"}}},
      {"one byte over: its start alone", longest + "y\0a"s, {{longest, true}, {"a"}}},
      {"far over, without its NUL", longest + std::string(100000, 'y'), {{longest, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto input = inputOf(c.bytes);
    const auto paths = everyPath(input);
    // Ends the test when the counts differ, so the index below stays inside both lists.
    ASSERT_EQ(paths.size(), c.paths.size());
    for (std::size_t index = 0; index < paths.size(); ++index) {
      EXPECT_TRUE(paths[index] == c.paths[index]) << index << ": " << paths[index].path.size();
    }
  }
}

TEST_F(PathInputTest, APathSplitAcrossReadsComesWhole) {
  const std::string longest(longestInputPath, 'x');
  const auto bytes = "abcdefgh\0ij\0"s + longest + "yz\0k"s;
  // The first path and its NUL take 9 bytes: pieces of 3 and 9 end right on that NUL, while 10
  // reaches one byte into "ij".
  for (const std::size_t piece : {1, 3, 9, 10, 1000}) {
    SCOPED_TRACE(piece);
    auto input = inputOf(bytes, piece);
    const auto paths = everyPath(input);
    // The "yz" beyond the longest path must not come out as a fifth path.
    ASSERT_EQ(paths.size(), 4U);
    EXPECT_TRUE(paths[0] == Expected{"abcdefgh"});
    EXPECT_TRUE(paths[1] == Expected{"ij"});
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_TRUE((paths[2] == Expected{longest, true}));
    EXPECT_TRUE(paths[3] == Expected{"k"});
  }
}

TEST_F(PathInputTest, TakesNothingBeforeItReadsAndReadsOnePieceAtATime) {
  auto input = inputOf("a\0b\0c\0"s, 4);
  EXPECT_FALSE(input.take());
  input.readPiece(); // "a\0b\0"
  input.readPiece(); // nothing: the piece before is not taken yet
  ASSERT_TRUE(input.take());
  ASSERT_TRUE(input.take());
  // Nothing to take means only that the piece is used up; "c" is still unread, so the input has
  // not ended.
  EXPECT_FALSE(input.take());
  EXPECT_FALSE(input.ended());
  input.readPiece();
  EXPECT_EQ(input.take()->path, "c");
  // The last 2 of the 6 bytes came with the read before, so this one finds the end of the file.
  input.readPiece();
  EXPECT_TRUE(input.ended());
}

TEST_F(PathInputTest, AFailedReadNamesTheInput) {
  const auto folder = scratch_.path().string();
  // Linux lets a folder be opened for reading and fails only the read, so the error arises in
  // readPiece.
  PathInput input(UniqueFd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC)), "the paths from here");
  try {
    input.readPiece();
    FAIL() << "a folder was read";
  } catch (const FileReadError& error) {
    EXPECT_STREQ(error.what(), "Cannot read the paths from here: Is a directory");
  }
}

TEST_F(PathInputTest, TheSettingNamesStandardInputOrAFile) {
  // An unset variable gives no input and no error, whereas one set to an empty value is refused
  // below.
  EXPECT_FALSE(openPathsFrom(testing::environmentOf({})));
  EXPECT_TRUE(openPathsFrom(testing::environmentOf({{"DORVS_PATHS_FROM", "-"}})));
  const auto file = scratch_.write("list", "a\0"s);
  auto input = openPathsFrom(testing::environmentOf({{"DORVS_PATHS_FROM", file}}));
  ASSERT_TRUE(input);
  input->readPiece();
  EXPECT_EQ(input->take()->path, "a");
  // (value, the start of the message)
  const struct {
    std::string value;
    std::string message;
  } refused[] = {
      {"", "DORVS_PATHS_FROM is empty: "},
      {scratch_.path().string() + "/missing",
       "DORVS_PATHS_FROM names a file that cannot be opened: " + scratch_.path().string() +
           "/missing: No such file or directory"},
  };
  for (const auto& c : refused) {
    try {
      openPathsFrom(testing::environmentOf({{"DORVS_PATHS_FROM", c.value}}));
      ADD_FAILURE() << "taken: " << c.value;
    } catch (const SettingsError& error) {
      // Compares only as many characters as the row gives, which leaves open what follows the
      // colon in the first row.
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
  }
}

} // namespace
} // namespace dorvs
