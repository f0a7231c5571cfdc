#include "storage/resumable_protocol.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace dorvs {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

TEST(ResumableProtocolTest, EncodesBase64WithPadding) {
  // Three bytes give four characters, and a shorter rest is padded with "=". FB FF BF splits into
  // the six-bit values 62, 63, 62 and 63, which gives "+/+/". The zero bytes pass their length,
  // because the literal alone would make an empty string.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      // RFC 4648 §10
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // every bit of the alphabet's last two characters
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"dorv", "ZG9ydg=="},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(base64(example.bytes), example.text) << example.text;
  }
}

TEST(ResumableProtocolTest, WritesTheUploadMetadata) {
  // A pair is a key, a space and the base64 of its value, and the pairs are joined by commas
  // without spaces. The encoding keeps the space in "a b.txt" and the semicolon in the content
  // type from disturbing that layout.
  EXPECT_EQ(uploadMetadataValue({"dorv", "docs/a b.txt", "text/plain; charset=utf-8", "3600"}),
            "bucketName ZG9ydg==,objectName ZG9jcy9hIGIudHh0,contentType "
            "dGV4dC9wbGFpbjsgY2hhcnNldD11dGYtOA==,cacheControl MzYwMA==");
}

TEST(ResumableProtocolTest, ReadsByteCountsStrictly) {
  // The largest count accepted is the signed 64-bit maximum, although the type returned is
  // unsigned; 9223372036854775808 is one too many. 18446744073709551616 is 2^64 and would wrap to
  // 0 in unsigned arithmetic without an overflow check. Leading zeros are allowed, but signs,
  // spaces and an empty text are not.
  const struct {
    std::string value;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"0", 0},
      {"6291456", 6291456},
      {"000042", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1,2", std::nullopt},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(byteCountOf(example.value), example.count) << '"' << example.value << '"';
  }
}

// Returns the resolved Location, or the refusal's text after "refused: ".
std::string resolved(const std::string& location, const std::string& base) {
  // Turning the refusal into text lets one table hold both outcomes and checks the message as
  // well. An exception of an unrelated type passes through and fails the test.
  try {
    return resolveLocation(location, base);
  } catch (const LocationRefusedError& error) {
    return std::string("refused: ") + error.what();
  }
}

TEST(ResumableProtocolTest, ResolvesTheExamplesOfRfc3986) {
  const std::string base = "http://a/b/c/d;p?q";
  // "//g" takes its scheme from the base. Neither URL names a port, so the message shows 80, the
  // default for http.
  const std::string elsewhere = "refused: Not following the upload's Location to http://g:80: it "
                                "leads away from http://a:80";
  const std::string notUrl = "refused: The service gave the upload a Location that is not a URL";
  // A relative path replaces the base's last segment "d;p": "../g" is joined to "/b/c/../g" and
  // becomes "/b/g". A ".." too many at the root is dropped, so "../../../g" gives "/g", where
  // resolveDotSegments would refuse the path. Dot segments in a query or fragment stay as they
  // are. "http:g" is refused although its scheme is that of the base.
  const struct {
    std::string reference;
    std::string target;
  } cases[] = {
      // §5.4.1, where the two that leave the base's origin are refused, and the empty reference
      // names no upload
      {"g:h", notUrl},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", elsewhere},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", notUrl},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // §5.4.2
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", notUrl},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(resolved(example.reference, base), example.target) << '"' << example.reference << '"';
  }
}

TEST(ResumableProtocolTest, FollowsOnlyLocationsOnTheBaseOrigin) {
  // Without a trailing slash "resumable" is the last segment, and a relative Location replaces it.
  // That is why "resumable/ZG9ydi9h" has to repeat the word.
  const std::string base = "https://127.0.0.1:8443/storage/v1/upload/resumable";
  const std::string upload = "https://127.0.0.1:8443/storage/v1/upload/resumable/ZG9ydi9h";
  const std::string notUrl = "refused: The service gave the upload a Location that is not a URL";
  const struct {
    std::string location;
    std::string target;
  } cases[] = {
      {upload, upload},
      {"HTTPS://127.0.0.1:8443/storage/v1/upload/resumable/ZG9ydi9h",
       "HTTPS://127.0.0.1:8443/storage/v1/upload/resumable/ZG9ydi9h"},
      {"/storage/v1/upload/resumable/ZG9ydi9h", upload},
      {"resumable/ZG9ydi9h", upload},
      {"../upload/resumable/ZG9ydi9h?x=1", upload + "?x=1"},
      {"//127.0.0.1:8443/storage/v1/upload/resumable/ZG9ydi9h", upload},
      {"https://127.0.0.1/x",
       "refused: Not following the upload's Location to https://127.0.0.1:443: it leads away "
       "from https://127.0.0.1:8443"},
      {"http://127.0.0.1:8443/x",
       "refused: Not following the upload's Location to http://127.0.0.1:8443: it leads away "
       "from https://127.0.0.1:8443"},
      {"//evil.example.com/storage/v1/upload/resumable/ZG9ydi9h",
       "refused: Not following the upload's Location to https://evil.example.com:443: it leads "
       "away from https://127.0.0.1:8443"},
      {"https://127.0.0.1:8444/x",
       "refused: Not following the upload's Location to https://127.0.0.1:8444: it leads away "
       "from https://127.0.0.1:8443"},
      {"///x", notUrl},
      {"/a b", notUrl},
      {"/a\r\nX-Other: 1", notUrl},
      {"/\xc3\xa9", notUrl},
      {"/" + std::string(maxLocationLength - 1, 'a'),
       "https://127.0.0.1:8443/" + std::string(maxLocationLength - 1, 'a')},
      {"/" + std::string(maxLocationLength, 'a'), notUrl},
  };
  for (const auto& example : cases) {
    // Shows at most 80 characters, as the cases at the length limit would flood the failure text.
    EXPECT_EQ(resolved(example.location, base), example.target)
        << '"' << example.location.substr(0, 80) << '"';
  }
}

// A record is outside text: its location passes the check a creation's Location does, and a
// record that fails it is told by where it leads.
TEST(ResumableProtocolTest, KeepsARecordedLocationOnlyOnTheUploadsOrigin) {
  const std::string uploads = "https://p.example.com/storage/v1/upload/resumable";
  const std::string away = "the record of an earlier upload leads to ";
  const std::string notUrl = "the record of an earlier upload holds a location that is not a URL";
  const struct {
    std::string location;
    std::string url;
    std::string refusal;
  } cases[] = {
      {"https://p.example.com/storage/v1/upload/resumable/ZG9y",
       "https://p.example.com/storage/v1/upload/resumable/ZG9y", ""},
      {"HTTPS://P.example.com:443/storage/v1/upload/resumable/ZG9y",
       "HTTPS://P.example.com:443/storage/v1/upload/resumable/ZG9y", ""},
      {"/storage/v1/upload/resumable/a/../ZG9y",
       "https://p.example.com/storage/v1/upload/resumable/ZG9y", ""},
      // Another scheme on the same host and port still takes the key elsewhere.
      {"http://p.example.com:443/u", "",
       away + "http://p.example.com:443, away from " + "https://p.example.com:443"},
      {"http://127.0.0.1:21877/steal", "",
       away + "http://127.0.0.1:21877, away from " + "https://p.example.com:443"},
      {"https://p.example.com:8443/u", "",
       away + "https://p.example.com:8443, away from " + "https://p.example.com:443"},
      {"//evil.example/u", "",
       away + "https://evil.example:443, away from " + "https://p.example.com:443"},
      {"https://p.example.com@evil.example/u", "",
       away + "https://evil.example:443, away from " + "https://p.example.com:443"},
      {"https:///u", "", notUrl},
      {"ftp:x", "", notUrl},
      {std::string(maxLocationLength + 1, 'a'), "", notUrl},
  };
  for (const auto& example : cases) {
    const auto checked = checkRecordedLocation(example.location, uploads);
    EXPECT_EQ(checked.url, example.url) << example.location.substr(0, 80);
    EXPECT_EQ(checked.refusal, example.refusal) << example.location.substr(0, 80);
  }
}

TEST(ResumableProtocolTest, EndsEachPatchAtTheNextChunkBoundary) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The end is the next multiple of chunkSize above offset, but at most size. From 13 MiB with 6
  // MiB chunks that is 18 MiB, so after a cut the upload returns to whole boundaries; from 36 MiB
  // the next multiple is 42 MiB, capped to 40. For offset max - 10 the next multiple of 1 MiB is
  // 2^64, which doesn't fit in 64 bits, and the result still has to be max.
  const struct {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t chunkSize;
    std::uint64_t end;
  } cases[] = {
      {0, 40 * mib, 6 * mib, 6 * mib},
      {6 * mib, 40 * mib, 6 * mib, 12 * mib},
      {13 * mib, 40 * mib, 6 * mib, 18 * mib}, // after a cut inside a chunk
      {18 * mib - 1, 40 * mib, 6 * mib, 18 * mib},
      {35 * mib, 40 * mib, 6 * mib, 36 * mib}, // a cut in the last chunk but one
      {36 * mib, 40 * mib, 6 * mib, 40 * mib}, // the last, short chunk
      {0, 6 * mib, 6 * mib, 6 * mib},
      {0, 6 * mib + 1, 6 * mib, 6 * mib},
      {6 * mib, 6 * mib + 1, 6 * mib, 6 * mib + 1},
      {0, 100, 6 * mib, 100},
      {40 * mib, 40 * mib, 6 * mib, 40 * mib}, // nothing left
      {5, 10, 1, 6},
      {max - 10, max, mib, max},
      {max - mib, max, 1, max - mib + 1},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(chunkEnd(example.offset, example.size, example.chunkSize), example.end)
        << example.offset << " of " << example.size << " by " << example.chunkSize;
  }
}

TEST(ResumableProtocolTest, TellsTheTwoConflictsApart) {
  // A newline after the offset text and a JSON object around the other text are tolerated, so the
  // body need not equal the phrase. Case matters: "upload-offset conflict" counts as other. An
  // empty or unknown body gives other too, not an exception.
  const struct {
    std::string body;
    UploadConflict conflict;
  } cases[] = {
      {"Upload-Offset conflict", UploadConflict::offset},
      {"Upload-Offset conflict\n", UploadConflict::offset},
      {"The resource already exists", UploadConflict::objectExists},
      {"{\"message\":\"The resource already exists\"}", UploadConflict::objectExists},
      {"", UploadConflict::other},
      {"Conflict", UploadConflict::other},
      {"upload-offset conflict", UploadConflict::other},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(uploadConflictOf(example.body), example.conflict) << example.body;
  }
}

} // namespace
} // namespace dorvs
