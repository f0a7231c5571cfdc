// Builds a multipart body from a fuzzed file name and file, streams it from the disk in uneven
// chunks and reads it back with a small RFC 7578 reader of its own, which must recover every
// part unchanged. The files live in a fresh folder that the run works in.
#include "storage/extension_table.hpp"
#include "storage/multipart.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using dorvs::MultipartBody;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "multipart mismatch: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) {
    fail(what);
  }
}

// A boundary that depends on every input byte, so that the fuzzer cannot aim at it.
std::string boundaryFor(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view alphabet =
      "+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ data[i]) * 1099511628211ull;
  }
  std::string boundary = "dorvs-fuzz-boundary";
  while (boundary.size() < dorvs::boundaryLength) {
    hash = hash * 6364136223846793005ull + 1442695040888963407ull;
    boundary += alphabet[(hash >> 33) % alphabet.size()];
  }
  return boundary;
}

// The filename as the part header must carry it, worked out here on its own.
std::string expectedFilename(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\r' && i + 1 < path.size() && path[i + 1] == '\n') {
      out += "%0D%0A";
      ++i;
    } else if (path[i] == '\r' || path[i] == '\n') {
      out += "%0D%0A";
    } else if (path[i] == '"') {
      out += "%22";
    } else {
      out += path[i];
    }
  }
  return out;
}

// Streams the body in chunks whose sizes follow a seed, from 1 byte to a few kilobytes.
std::string streamBody(MultipartBody& body, std::uint8_t seed) {
  std::string out;
  std::vector<char> buffer(4096);
  std::uint32_t state = seed * 2654435761u + 1;
  for (;;) {
    state = state * 1103515245u + 12345u;
    const std::size_t chunk = (state >> 16) % 5 == 0 ? buffer.size() : 1 + (state >> 16) % 97;
    const auto count = body.read(buffer.data(), chunk);
    check(count <= chunk, "read more than the buffer holds");
    if (count == 0) {
      return out;
    }
    out.append(buffer.data(), count);
  }
}

// A name the file system takes: NUL and "/" become "_", and "." and ".." gain a prefix. CR,
// LF and quotes stay, so that the filename escaping meets them.
std::string fileNameFor(std::string_view wanted) {
  std::string name(wanted.substr(0, 200));
  std::replace(name.begin(), name.end(), '\0', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.empty() || name == "." || name == "..") {
    name = "f" + name;
  }
  return name;
}

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content;
};

// Reads a multipart/form-data body: delimiter lines, header lines up to an empty line,
// content up to the next delimiter, and the closing delimiter with nothing after it.
std::vector<Part> readParts(std::string_view body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  check(body.starts_with(delimiter + "\r\n"), "no opening delimiter line");
  std::size_t at = delimiter.size() + 2;
  std::vector<Part> parts;
  for (;;) {
    Part part;
    for (;;) {
      const auto end = body.find("\r\n", at);
      check(end != std::string_view::npos, "unterminated header line");
      if (end == at) {
        at += 2;
        break;
      }
      const auto line = body.substr(at, end - at);
      const auto colon = line.find(": ");
      check(colon != std::string_view::npos, "header line without a colon");
      part.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = end + 2;
    }
    const auto next = body.find("\r\n" + delimiter, at);
    check(next != std::string_view::npos, "part without a closing delimiter");
    part.content = body.substr(at, next - at);
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
    if (body.substr(at) == "--\r\n") {
      return parts;
    }
    check(body.substr(at, 2) == "\r\n", "delimiter line not followed by a line break");
    at += 2;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/dorvs-fuzz-multipart-XXXXXX";
  if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) {
    fail("cannot make a folder for the files");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t pathLength = data[0] % (size - 1);
  const std::uint8_t chunkSeed = data[1];
  const std::string_view wanted(reinterpret_cast<const char*>(data) + 2,
                                std::min(pathLength, size - 2));
  const std::string_view content(reinterpret_cast<const char*>(data) + 2 + wanted.size(),
                                 size - 2 - wanted.size());
  const auto path = fileNameFor(wanted);
  const std::string boundary = boundaryFor(data, size);
  if (content.find("--" + boundary) != std::string_view::npos) {
    return 0; // a body whose file holds its boundary cannot be told apart by any reader
  }

  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  const dorvs::FileSource file(path);
  const auto mediaType = dorvs::contentTypeFor(path);
  MultipartBody body(boundary, mediaType, file);
  const auto bytes = streamBody(body, chunkSeed);
  const auto filename = expectedFilename(path);

  check(body.contentType() == "multipart/form-data; boundary=" + boundary, "content type");
  check(bytes.size() == body.contentLength(), "length differs from contentLength");
  check(body.contentLength() == 359 + mediaType.size() + filename.size() + content.size(),
        "contentLength differs from the sum of the parts");
  check(dorvs::escapeFilename(path) == filename, "escaped filename");

  const auto parts = readParts(bytes, boundary);
  check(parts.size() == 2, "not two parts");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  check(parts[0].headers == Headers{{"content-disposition", "form-data; name=\"cacheControl\""}},
        "form field headers");
  check(parts[0].content == "3600", "cacheControl value");
  check(parts[1].headers ==
            Headers{{"content-type", std::string(mediaType)},
                    {"content-disposition", "form-data; name=\"\"; filename=\"" + filename + "\""}},
        "file part headers");
  check(filename.find_first_of("\r\n\"") == std::string::npos, "raw CR, LF or quote in filename");
  check(parts[1].content == content, "file bytes");

  body.rewind();
  check(streamBody(body, chunkSeed + 1) == bytes, "a rewound body differs");
  ::unlink(path.c_str());
  return 0;
}
