#include "storage/multipart.hpp"

#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorvs {
namespace {

const std::string boundary =
    "dorvs-form-boundary0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";

// The body as the service reads it, written out line by line.
std::string expectedBody(std::string_view mediaType, std::string_view filename,
                         std::string_view content) {
  return "--" + boundary + "\r\n" +
         "content-disposition: form-data; name=\"cacheControl\"\r\n\r\n" + "3600" + "\r\n" + "--" +
         boundary + "\r\n" + "content-type: " + std::string(mediaType) +
         "\r\ncontent-disposition: form-data; name=\"\"; filename=\"" + std::string(filename) +
         "\"\r\n\r\n" + std::string(content) + "\r\n" + "--" + boundary + "--\r\n";
}

// Reads the whole body in chunks of at most chunk bytes.
std::string readAll(MultipartBody& body, std::size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  while (const auto count = body.read(buffer.data(), buffer.size())) {
    EXPECT_LE(count, chunk);
    out.append(buffer, 0, count);
  }
  return out;
}

TEST(MultipartBodyTest, WritesTheNineLinesExactly) {
  MultipartBody body(boundary, "application/json", "a.json", "{}");
  EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(body.contentLength(), 383u);
  const auto bytes = readAll(body, 1 << 16);
  EXPECT_EQ(bytes, expectedBody("application/json", "a.json", "{}"));
  EXPECT_EQ(bytes.size(), 383u);
}

TEST(MultipartBodyTest, EmptyFileLeavesTheFilePartEmpty) {
  MultipartBody body(boundary, "application/json", "a.json", "");
  EXPECT_EQ(body.contentLength(), 381u);
  EXPECT_EQ(readAll(body, 4096), expectedBody("application/json", "a.json", ""));
}

TEST(MultipartBodyTest, FilenameIsEscapedAndCountedEscaped) {
  const std::string binary("\0\r\n--\xFF", 6);
  const struct {
    std::string_view path;
    std::string_view filename;
    std::string_view content;
  } cases[] = {
      {"say \"hi\".txt", "say %22hi%22.txt", "hi"},
      {"two\r\nlines.txt", "two%0D%0Alines.txt", ""},
      {"cr\ronly", "cr%0D%0Aonly", "x"},
      {"lf\nonly", "lf%0D%0Aonly", "x"},
      {"lf\n\rcr", "lf%0D%0A%0D%0Acr", "x"},
      {"cr\r\r\nlf", "cr%0D%0A%0D%0Alf", "x"},
      {"\r", "%0D%0A", "x"},
      {"back\\slash/\xC3\xA9t\xC3\xA9.png", "back\\slash/\xC3\xA9t\xC3\xA9.png", binary},
      {"./scene.json", "./scene.json", "{}"},
      {"my scene.json", "my scene.json", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeFilename(c.path), c.filename);
    MultipartBody body(boundary, "text/plain", c.path, c.content);
    const auto expected = expectedBody("text/plain", c.filename, c.content);
    EXPECT_EQ(readAll(body, 7), expected) << c.path;
    EXPECT_EQ(body.contentLength(), expected.size()) << c.path;
    EXPECT_EQ(multipartContentLength("text/plain", c.filename, c.content.size()),
              359 + 10 + c.filename.size() + c.content.size());
  }
}

TEST(MultipartBodyTest, AnyChunkSizeGivesTheSameBytes) {
  std::string content;
  for (int i = 0; i < 1000; ++i) {
    content += static_cast<char>(i * 37);
  }
  MultipartBody body(boundary, "image/png", "t.png", content);
  const auto whole = expectedBody("image/png", "t.png", content);
  for (const std::size_t chunk : {1, 2, 3, 73, 74, 75, 4096}) {
    body.rewind();
    EXPECT_EQ(readAll(body, chunk), whole) << chunk;
    char extra = 0;
    EXPECT_EQ(body.read(&extra, 1), 0u) << "read past the end, chunk " << chunk;
  }
}

TEST(MultipartBodyTest, RefusesABoundaryOfAnotherLength) {
  EXPECT_THROW(MultipartBody("short", "text/plain", "a.txt", ""), std::invalid_argument);
}

TEST(BoundarySourceTest, DrawsFreshBoundariesOfTheRightShape) {
  constexpr std::string_view alphabet =
      "+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  BoundarySource source;
  const auto first = source.next();
  const auto prefix = first.substr(0, 19);
  for (const char c : prefix) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') << prefix;
  }
  std::set<std::string> seen;
  std::set<char> drawn;
  for (int i = 0; i < 2000; ++i) {
    const auto next = source.next();
    ASSERT_EQ(next.size(), boundaryLength);
    EXPECT_EQ(next.substr(0, 19), prefix);
    for (const char c : next.substr(19)) {
      ASSERT_NE(alphabet.find(c), std::string_view::npos) << next;
      drawn.insert(c);
    }
    EXPECT_TRUE(seen.insert(next).second) << "drawn twice: " << next;
  }
  // 102,000 draws from 66 characters: every one of them turns up.
  EXPECT_EQ(drawn.size(), alphabet.size());
  EXPECT_NE(BoundarySource().next(), BoundarySource().next()) << "two sources share a seed";
}

} // namespace
} // namespace dorvs
