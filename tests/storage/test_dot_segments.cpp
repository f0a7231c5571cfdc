#include "storage/dot_segments.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {
namespace {

// Each path as an object name (refused above the first segment) and as a Location's path
// (kept at its top there, as in the examples of RFC 3986, section 5.4).
TEST(DotSegmentsTest, RefusesOrStaysAtTheTopAsAsked) {
  const struct {
    std::string_view path;
    std::optional<std::string> refused;
    std::string stayed;
  } examples[] = {
      {"", "", ""},
      {"/", "/", "/"},
      {"/a/b/c/./../../g", "/a/g", "/a/g"},
      {"/a/b/c/g/..", "/a/b/c/", "/a/b/c/"},
      {"/a/b/c/.", "/a/b/c/", "/a/b/c/"},
      {"/a//b/../c", "/a//c", "/a//c"},
      {"/a/b/c/../../../g", "/g", "/g"},
      {"/a/b/c/../../../../g", std::nullopt, "/g"},
      {"/../g", std::nullopt, "/g"},
      {"/..", std::nullopt, "/"},
      {"/../..", std::nullopt, "/"},
      {"/../../a/", std::nullopt, "/a/"},
      {"/./..", std::nullopt, "/"},
      {"/..g/g..", "/..g/g..", "/..g/g.."},
      {"a/../..", std::nullopt, ""},
      {"../a", std::nullopt, "a"},
      {"x/../a.json", "a.json", "a.json"},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(resolveDotSegments(example.path, AboveFirstSegment::refuse), example.refused)
        << example.path;
    EXPECT_EQ(resolveDotSegments(example.path, AboveFirstSegment::stay), example.stayed)
        << example.path;
  }
}

} // namespace
} // namespace dorvs
