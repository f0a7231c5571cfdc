/*
 * Checks the multipart/form-data body that carries one file, along with the filename escaping and
 * the boundaries it uses. The fixture writes a real file and opens it as a FileSource, a
 * MultipartBody is built on that, and readAll drains it in chunks for comparison with the text
 * from expectedBody. Further tests change a file after it was opened, and the read must then fail
 * before the file's last byte is out.
 */
#include "files/file_read_error.hpp"
#include "storage/multipart.hpp"
#include "tests/support/storage_server.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {
namespace {

// Must have boundaryLength characters, or the MultipartBody constructor throws: a prefix of 19 and
// 51 more, 70 in all.
const std::string boundary =
    "dorvs-form-boundary0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";

// The body as the service reads it, written out line by line.
std::string expectedBody(std::string_view mediaType, std::string_view filename,
                         std::string_view content) {
  // The text is put together without the code under test, so a change in a header, the order or a
  // line break shows as a difference.
  return "--" + boundary + "\r\n" +
         "content-disposition: form-data; name=\"cacheControl\"\r\n\r\n" + "3600" + "\r\n" + "--" +
         boundary + "\r\n" + "content-type: " + std::string(mediaType) +
         "\r\ncontent-disposition: form-data; name=\"\"; filename=\"" + std::string(filename) +
         "\"\r\n\r\n" + std::string(content) + "\r\n" + "--" + boundary + "--\r\n";
}

// Files written for one test in a folder of their own, opened as a request opens them.
class MultipartBodyTest : public ::testing::Test {
protected:
  // files_ is destroyed only after this runs, so the files may still be open; Unix allows removing
  // them all the same.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes content to a fresh file and opens it under the name the request will carry.
  const FileSource& file(const std::string& content) {
    // The number of files so far serves as the name, 0 and then 1, so a test can make several
    // without overwriting one.
    const auto path = dir_ / std::to_string(files_.size());
    std::ofstream(path, std::ios::binary) << content;
    // Held by pointer so that references returned earlier stay valid when the vector grows.
    files_.push_back(std::make_unique<FileSource>(path.string()));
    return *files_.back();
  }

  std::filesystem::path dir_ = testing::freshTempDir("dorvs-multipart");
  std::vector<std::unique_ptr<FileSource>> files_;
};

// The request's filename is the path as opened; these tests name files by number.
std::string nameOf(const FileSource& file) {
  return escapeFilename(file.path());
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

TEST_F(MultipartBodyTest, WritesTheNineLinesExactly) {
  const auto& two = file("{}");
  MultipartBody body(boundary, "application/json", two);
  EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=" + boundary);
  const auto name = nameOf(two);
  // The name a.json has 6 characters, so these are taken off and the real name's length is added.
  EXPECT_EQ(body.contentLength(), 383u - 6 + name.size()); // 383 for the name a.json
  const auto bytes = readAll(body, 1 << 16);
  EXPECT_EQ(bytes, expectedBody("application/json", name, "{}"));
  EXPECT_EQ(bytes.size(), body.contentLength());
}

TEST_F(MultipartBodyTest, EmptyFileLeavesTheFilePartEmpty) {
  const auto& empty = file("");
  MultipartBody body(boundary, "application/json", empty);
  EXPECT_EQ(body.contentLength(), 381u - 6 + nameOf(empty).size());
  EXPECT_EQ(readAll(body, 4096), expectedBody("application/json", nameOf(empty), ""));
}

// A CR LF pair, a lone CR and a lone LF each become one %0D%0A. So "cr\r\r\nlf" holds two breaks,
// a lone CR and a pair, and "\n\r" gives two as well, since in that order they are no pair.
// Backslashes and non-ASCII bytes stay as they are.
TEST(EscapeFilenameTest, EscapesLineBreaksAndQuotesOnly) {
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
  }
}

TEST_F(MultipartBodyTest, CountsTheEscapedFilenameAndEveryByteOfTheFile) {
  // Starts with a zero byte, hence the explicit length, and goes on with CR LF and two dashes, the
  // way a boundary line begins; the file's bytes must pass through unescaped all the same.
  const std::string binary("\0\r\n--\xFF", 6);
  for (const auto& content : {std::string("hi"), std::string(), binary}) {
    const auto& source = file(content);
    MultipartBody body(boundary, "text/plain", source);
    const auto expected = expectedBody("text/plain", nameOf(source), content);
    EXPECT_EQ(readAll(body, 7), expected);
    EXPECT_EQ(body.contentLength(), expected.size());
    // 359 is what the body holds besides media type, filename and content, and 10 is the length of
    // text/plain. The same sum gives the 383 above: 359 + 16 for application/json + 6 + 2.
    EXPECT_EQ(body.contentLength(), 359 + 10 + nameOf(source).size() + content.size());
  }
}

TEST_F(MultipartBodyTest, AnyChunkSizeGivesTheSameBytes) {
  std::string content;
  for (int i = 0; i < 1000; ++i) {
    // 37 is odd, so the low byte runs through all 256 values before it repeats.
    content += static_cast<char>(i * 37);
  }
  const auto& source = file(content);
  MultipartBody body(boundary, "image/png", source);
  const auto whole = expectedBody("image/png", nameOf(source), content);
  // The first boundary line has 2 + 70 + 2 = 74 bytes, so 73, 74 and 75 end the first read just
  // before, at and just after its end.
  for (const std::size_t chunk : {1, 2, 3, 73, 74, 75, 4096}) {
    body.rewind();
    EXPECT_EQ(readAll(body, chunk), whole) << chunk;
    char extra = 0;
    EXPECT_EQ(body.read(&extra, 1), 0u) << "read past the end, chunk " << chunk;
  }
}

TEST_F(MultipartBodyTest, ProgressCountsOnlyTheFilesBytesAmongThoseAcknowledged) {
  const auto& source = file("0123456789");
  MultipartBody body(boundary, "text/plain", source);
  const auto start = body.fileOffset();
  // The file's 10 bytes begin at start. Headers before it count as 0 and the closing lines after
  // it add nothing, so the full length still gives 10.
  const struct {
    std::uint64_t acknowledged;
    std::uint64_t fileBytes;
  } cases[] = {
      {0, 0},         {start, 0},       {start + 1, 1},
      {start + 9, 9}, {start + 10, 10}, {body.contentLength(), 10},
  };
  for (const auto& c : cases) {
    const auto progress = body.progressAt(c.acknowledged);
    EXPECT_EQ(progress.fileBytesSent, c.fileBytes) << c.acknowledged;
    EXPECT_EQ(progress.fileBytesTotal, 10u);
    EXPECT_EQ(progress.path, source.path());
  }
}

// Changes made to the file after it was opened, and what reading the body then gives.
TEST_F(MultipartBodyTest, AFileThatChangesIsRefusedBeforeItsLastByteIsHandedOver) {
  const std::string content(10000, 'x');
  const struct {
    const char* change;
    void (*apply)(const std::string& path);
  } cases[] = {
      {"truncated", [](const std::string& path) { std::filesystem::resize_file(path, 100); }},
      {"appended to",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"rewritten in place",
       [](const std::string& path) {
         // Size and content stay the same here, so only the file's times can give the change away.
         std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) +
                                                    std::chrono::seconds(5));
       }},
  };
  for (const auto& c : cases) {
    const auto& source = file(content);
    MultipartBody body(boundary, "text/plain", source);
    std::string buffer(1000, '\0');
    // One read comes before the change, so that the change falls in the middle of sending.
    const auto first = body.read(buffer.data(), buffer.size());
    c.apply(source.path());
    std::uint64_t handedOver = first;
    try {
      while (const auto count = body.read(buffer.data(), buffer.size())) {
        handedOver += count;
      }
      ADD_FAILURE() << "read a file that was " << c.change;
    } catch (const FileReadError& error) {
      EXPECT_NE(std::string(error.what()).find("changed while it was sent"), std::string::npos)
          << error.what();
    }
    // With the last byte held back, the receiver can't have got the whole announced length.
    EXPECT_LT(handedOver, body.fileOffset() + content.size()) << c.change;
  }
}

TEST_F(MultipartBodyTest, TheReadThatEndsExactlyAtTheFilesLastByteChecksTheFile) {
  // A read that leaves no room after the file's last byte must check the file itself: the
  // check before the tail comes too late, once the last byte is out.
  const std::string content(5000, 'y');
  const auto& source = file(content);
  MultipartBody body(boundary, "text/plain", source);
  // Takes the first 4000 of the 5000 bytes, so the next read of 1000 ends exactly at the last one.
  std::string buffer(body.fileOffset() + 4000, '\0');
  ASSERT_EQ(body.read(buffer.data(), buffer.size()), buffer.size());
  std::ofstream(source.path(), std::ios::app) << "late";
  EXPECT_THROW(body.read(buffer.data(), 1000), FileReadError);
}

TEST_F(MultipartBodyTest, AFileThatReportsNoSizeButHasBytesIsRefused) {
  // /proc reports a size of 0 for files that hold text.
  const FileSource status("/proc/self/status");
  ASSERT_EQ(status.size(), 0u);
  MultipartBody body(boundary, "text/plain", status);
  // The body was measured for an empty file, so any byte found would make it longer than
  // contentLength() says.
  EXPECT_THROW(readAll(body, 4096), FileReadError);
}

TEST_F(MultipartBodyTest, RefusesABoundaryOfAnotherLength) {
  EXPECT_THROW(MultipartBody("short", "text/plain", file("")), std::invalid_argument);
}

TEST(BoundarySourceTest, DrawsFreshBoundariesOfTheRightShape) {
  constexpr std::string_view alphabet =
      "+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  BoundarySource source;
  const auto first = source.next();
  // The prefix may be any 19 letters and dashes, but it must stay the same for the boundaries of
  // one source.
  const auto prefix = first.substr(0, 19);
  for (const char c : prefix) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') << prefix;
  }
  std::set<std::string> seen;
  std::set<char> drawn;
  // Each round adds 70 - 19 = 51 drawn characters, which makes the 102,000 draws counted below.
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
