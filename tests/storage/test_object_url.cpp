/*
 * Checks how a path inside a bucket becomes the URL of an object in the storage service. Dot
 * segments are resolved, and what remains is percent-encoded; nothing is decoded on the way, so an
 * escape in the input stays part of a name. The two steps are tested alone first and then together
 * through objectUrl. A path that climbs above its start gives nullopt from resolveDotSegments and
 * an OutsideBucketError from objectUrl.
 */
#include "storage/errors.hpp"
#include "storage/object_url.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {
namespace {

constexpr std::string_view storageUrl = "https://myproject.example.com/storage/v1";
// Equals storageUrl followed by "/object/", the bucket name and a slash. Expected URLs are built
// from it, so the two constants have to change together.
constexpr std::string_view objectBase = "https://myproject.example.com/storage/v1/object/dorv/";

TEST(ResolveDotSegmentsTest, ResolvesOnThePathAloneAndRefusesClimbingAboveIt) {
  // "a/b/c/./../../g" drops the ".", then the two ".." take away c and b, which leaves "a/g". An
  // empty segment can be taken away too, so "a//../b" gives "a/b", but the one before a leading
  // "/" can't, and "/.." is refused. nullopt means refused, while an empty text is a valid result.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a/b/c/./../../g", "a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"a/b/./c", "a/b/c"},
      {"a/b/.", "a/b/"},
      {"a/b/..", "a/"},
      {"a/b/../..", ""},
      {"./a", "a"},
      {"x/../a.json", "a.json"},
      {".", ""},
      {"x/..", ""},
      {"a//../b", "a/b"},
      {"a/.../b", "a/.../b"},
      {"a/..b/.c/", "a/..b/.c/"},
      {"", ""},
      {"/tmp/a.json", "/tmp/a.json"},
      {"/tmp/../a.json", "/a.json"},
      {"/", "/"},
      {"..", std::nullopt},
      {"../a", std::nullopt},
      {"a/../..", std::nullopt},
      {"../dorv/n.txt", std::nullopt},
      {"/..", std::nullopt},
      {"/../a.json", std::nullopt},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(resolveDotSegments(input), output) << input;
  }
}

TEST(PercentEncodePathTest, EncodesAsUtf8OctetsWhatMayNotStandInAPath) {
  // The percent sign is encoded even where it seems to start an escape, so encoding a text twice
  // changes it again. Bytes that aren't valid UTF-8 are encoded as well instead of being refused.
  // The NUL case passes its length, since a string_view made from the bare literal would end at
  // the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"azAZ09-._~!$&'()*+,;=:@/", "azAZ09-._~!$&'()*+,;=:@/"},
      {"my scene.json", "my%20scene.json"},
      {"shot#2.png", "shot%232.png"},
      {"a?b=c", "a%3Fb=c"},
      {"100%.txt", "100%25.txt"},
      {"%20", "%2520"},
      {"back\\slash", "back%5Cslash"},
      {"\"<>[]^`{|}", "%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xE2\x82\xAC", "%E2%82%AC"},
      {"\xF0\x9F\x93\xB7", "%F0%9F%93%B7"},
      {"\xFF\x80", "%FF%80"},
      {"tab\there\r\n", "tab%09here%0D%0A"},
      {std::string_view("nul\0x", 5), "nul%00x"},
      {"\x7F", "%7F"},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(percentEncodePath(input), output) << input;
  }
}

TEST(ObjectUrlTest, NamesTheObjectAsTypedInsideTheBucket) {
  // The literal with the two UTF-8 letters is split because a hex escape takes in the hex digits
  // that follow it: the b after \xBC and the e after \x9F would become part of the escapes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.json", "a.json"},
      {"./a.json", "a.json"},
      {"./scene.json", "scene.json"},
      {"x/../a.json", "a.json"},
      {"x/./y/../a.json", "x/a.json"},
      {"/tmp/a.json", "/tmp/a.json"}, // the leading "/" leaves an empty segment
      {"/tmp/../a.json", "/a.json"},
      {"textures/wood.png", "textures/wood.png"},
      {"shot#2.png", "shot%232.png"},
      {"shot#3.png", "shot%233.png"},
      {"a.json?x-upsert=true", "a.json%3Fx-upsert=true"},
      {"my scene.json", "my%20scene.json"},
      {"50%.png", "50%25.png"},
      {"%2e%2e/a.json", "%252e%252e/a.json"}, // encoded dots are names, not dot segments
      {"\xC3\xBC"
       "ber/stra\xC3\x9F"
       "e.png",
       "%C3%BCber/stra%C3%9Fe.png"},
      {"dir/", "dir/"},
      {"...", "..."},
  };
  for (const auto& [path, object] : cases) {
    EXPECT_EQ(objectUrl(storageUrl, "dorv", path), std::string(objectBase) + std::string(object))
        << path;
  }
}

TEST(ObjectUrlTest, KeepsTheOriginAndPortAndJoinsWithOneSlash) {
  // The segment with the space is removed by the "..", so no "%20" appears. In the second call
  // port 443 stays although it is the default for https, and the IPv6 host keeps its brackets.
  EXPECT_EQ(objectUrl("http://127.0.0.1:8443/storage/v1", "dorv", "a b/../c"),
            "http://127.0.0.1:8443/storage/v1/object/dorv/c");
  EXPECT_EQ(objectUrl("https://[::1]:443/storage/v1", "other", "x.bin"),
            "https://[::1]:443/storage/v1/object/other/x.bin");
}

TEST(ObjectUrlTest, RefusesPathsThatLeadOutOfTheBucket) {
  // Whether a path is refused never depends on the folders above the working one: a path
  // that climbs out and back in under the bucket's own name is refused too.
  for (const std::string_view path :
       {"../a.json", "x/../../b/c", "..", "../", "./../a", "a/../../dorv2/x", "a/b/../../../c",
        "../dorv/../../x", "../dorv/n.txt", "x/../../dorv/a.json", "/../a.json", "/.."}) {
    try {
      objectUrl(storageUrl, "dorv", path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const OutsideBucketError& error) {
      // The message has to quote the path as it was given, before any resolving or encoding.
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

} // namespace
} // namespace dorvs
