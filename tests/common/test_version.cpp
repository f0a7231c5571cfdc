/*
 * Holds programVersion against the places in the source tree that repeat it: the project line, the
 * manual page, the README and the changelog. Each test pulls the versions out of a file with a
 * regular expression, line by line, and compares them.
 */
#include "common/version.hpp"
#include "tests/support/scratch.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace dorvs {
namespace {

// Returns what the first group of pattern matched, in each line of the source file that it
// matches, in order.
std::vector<std::string> versionsIn(const std::string& file, const std::string& pattern) {
  std::ifstream in(testing::sourceFolder() / file);
  // A file that does not open fails the test here, and the empty list returned then fails the
  // caller's check too.
  EXPECT_TRUE(in) << file;
  const std::regex line(pattern);
  std::vector<std::string> found;
  std::smatch match;
  for (std::string text; std::getline(in, text);) {
    if (std::regex_search(text, match, line)) {
      found.push_back(match[1]);
    }
  }
  return found;
}

TEST(VersionTest, IsWhatProjectSays) {
  const auto stated = versionsIn("CMakeLists.txt", R"(^project\(dorvs VERSION (\S+) )");
  // Comparing the whole list also fails when the project line is missing or matches twice.
  EXPECT_EQ(stated, std::vector<std::string>{std::string(programVersion)});
}

TEST(VersionTest, IsTheOneTheDocumentsName) {
  const std::string version(programVersion);
  const struct {
    const char* file;
    const char* pattern;
    std::vector<std::string> expected;
  } examples[] = {
      {"doc/dorvs.1", R"x(^\.TH DORVS 1 \S+ "dorvs ([^"]*)")x", {version}},
      {"README.md", R"(^version=(.*)$)", {version}},
      {"README.md", R"(DORVS_VERSION: (.*)$)", {version, version}},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(versionsIn(example.file, example.pattern), example.expected)
        << example.file << " " << example.pattern;
  }
}

TEST(VersionTest, IsTheLatestEntryOfTheChangelog) {
  const auto entries = versionsIn("doc/changelog", R"(^dorvs \(([^)]*)\) )");
  ASSERT_FALSE(entries.empty());
  // Entries keep the order of the file, so the first is the topmost.
  EXPECT_EQ(entries.front(), programVersion);
}

} // namespace
} // namespace dorvs
