/*
 * Handles the text side of resumable uploads: it builds the metadata value, reads offsets and
 * conflicts out of answers, works out where a chunk ends and decides whether an upload's URL may
 * be used. For the last, checkLocation splits the reference, resolves it against the base, joins
 * it again and compares origins. resolveLocation turns a problem into an exception,
 * checkRecordedLocation into a refusal text. Nothing is kept between calls.
 */
#include "storage/resumable_protocol.hpp"

#include "common/whole_number.hpp"
#include "http/origin.hpp"
#include "storage/dot_segments.hpp"

#include <limits>

namespace dorvs {
namespace {

// A URI reference split into its five parts (RFC 3986 Appendix B); an absent part differs
// from an empty one.
struct UriParts {
  // The views point into the text given to splitReference, so that text must outlive the parts and
  // whatever resolveParts makes of them. Only the path owns its characters, since merging and
  // removing dot segments build new ones.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

UriParts splitReference(std::string_view text) {
  UriParts parts;
  // The first of these four characters decides: a colon after a "/" belongs to the path, so
  // "a/b:c" has no scheme, and neither has ":x", whose scheme would be empty.
  const auto schemeEnd = text.find_first_of(":/?#");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && text[schemeEnd] == ':') {
    parts.scheme = text.substr(0, schemeEnd);
    text.remove_prefix(schemeEnd + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = std::min(text.find_first_of("/?#"), text.size());
    parts.authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  const auto pathEnd = std::min(text.find_first_of("?#"), text.size());
  parts.path = std::string(text.substr(0, pathEnd));
  text.remove_prefix(pathEnd);
  if (text.starts_with('?')) {
    const auto end = std::min(text.find('#'), text.size());
    parts.query = text.substr(1, end - 1);
    text.remove_prefix(end);
  }
  if (text.starts_with('#')) {
    parts.fragment = text.substr(1);
  }
  return parts;
}

// Removes the "." and ".." segments of a path (RFC 3986 §5.2.4).
std::string removeDotSegments(std::string_view input) {
  return resolveDotSegments(input, AboveFirstSegment::stay).value();
}

// Joins a relative path to the base's (RFC 3986 §5.2.3).
std::string mergePaths(const UriParts& base, std::string_view relative) {
  std::string merged;
  if (base.authority && base.path.empty()) {
    merged = "/";
  } else if (const auto slash = base.path.rfind('/'); slash != std::string::npos) {
    merged = base.path.substr(0, slash + 1);
  }
  merged += relative;
  return merged;
}

// Resolves reference against base (RFC 3986 §5.2.2, strict).
UriParts resolveParts(const UriParts& reference, const UriParts& base) {
  UriParts target;
  if (reference.scheme) {
    target = reference;
    target.path = removeDotSegments(reference.path);
    return target;
  }
  target.scheme = base.scheme;
  target.fragment = reference.fragment;
  if (reference.authority) {
    target.authority = reference.authority;
    target.path = removeDotSegments(reference.path);
    target.query = reference.query;
    return target;
  }
  target.authority = base.authority;
  if (reference.path.empty()) {
    target.path = base.path;
    // A reference with neither path nor query keeps the base's query; an empty query, as in "?",
    // is present and replaces it.
    target.query = reference.query ? reference.query : base.query;
  } else {
    target.path = removeDotSegments(
        reference.path.starts_with('/') ? reference.path : mergePaths(base, reference.path));
    target.query = reference.query;
  }
  return target;
}

// Puts the parts together again (RFC 3986 §5.3).
std::string recompose(const UriParts& parts) {
  std::string text;
  if (parts.scheme) {
    text.append(*parts.scheme).append(":");
  }
  if (parts.authority) {
    text.append("//").append(*parts.authority);
  }
  text += parts.path;
  if (parts.query) {
    text.append("?").append(*parts.query);
  }
  if (parts.fragment) {
    text.append("#").append(*parts.fragment);
  }
  return text;
}

bool isVisibleAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string base64(std::string_view bytes) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto left = bytes.size() - i;
    // The casts keep a byte above 0x7F from spreading its sign over the group's other bits. A lone
    // last byte "f" (0x66) makes the group 0x660000, whose upper sextets 25 and 32 give "Zg",
    // followed by two "=" for the absent bytes.
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) {
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    if (left > 2) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    text += alphabet[(group >> 18) & 0x3F];
    text += alphabet[(group >> 12) & 0x3F];
    text += left > 1 ? alphabet[(group >> 6) & 0x3F] : '=';
    text += left > 2 ? alphabet[group & 0x3F] : '=';
  }
  return text;
}

// Base64 holds neither a comma nor a space, so names with either cannot break the list of pairs.
// An empty value leaves its key with a trailing space.
std::string uploadMetadataValue(const UploadMetadata& metadata) {
  return "bucketName " + base64(metadata.bucketName) + ",objectName " +
         base64(metadata.objectName) + ",contentType " + base64(metadata.contentType) +
         ",cacheControl " + base64(metadata.cacheControl);
}

std::optional<std::uint64_t> byteCountOf(std::string_view value) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit passed on is one above the largest count accepted, so 2^63 - 1 itself still passes
  // and a result above it is refused below.
  const auto count = wholeNumberOf(value, largest + 1);
  if (!count || *count > largest) {
    return std::nullopt;
  }
  return count;
}

namespace {

// An upload's URL resolved against the URL it comes from, and what keeps it from use.
struct CheckedLocation {
  enum class Problem { none, notUrl, otherOrigin };
  Problem problem = Problem::none;
  std::string target;
  std::optional<Origin> targetOrigin;
  std::optional<Origin> baseOrigin;
};

CheckedLocation checkLocation(std::string_view location, const std::string& baseUrl) {
  CheckedLocation checked;
  if (location.empty() || location.size() > maxLocationLength || !isVisibleAscii(location)) {
    checked.problem = CheckedLocation::Problem::notUrl;
    return checked;
  }
  const auto parts = resolveParts(splitReference(location), splitReference(baseUrl));
  checked.target = recompose(parts);
  // libcurl would read a host into "https:///x"; the reference names none.
  checked.targetOrigin = originOf(checked.target);
  checked.baseOrigin = originOf(baseUrl);
  // A scheme without an authority, as in "mailto:x", fails here too. When the base itself has no
  // origin, a target that has one differs from it and is refused below.
  if (!parts.authority || parts.authority->empty() || !checked.targetOrigin) {
    checked.problem = CheckedLocation::Problem::notUrl;
  } else if (checked.targetOrigin != checked.baseOrigin) {
    // Credentials go nowhere but the configured origin, and by its scheme alone.
    checked.problem = CheckedLocation::Problem::otherOrigin;
  }
  return checked;
}

} // namespace

std::string resolveLocation(std::string_view location, const std::string& creationUrl) {
  const auto checked = checkLocation(location, creationUrl);
  switch (checked.problem) {
  case CheckedLocation::Problem::notUrl:
    throw LocationRefusedError("The service gave the upload a Location that is not a URL");
  case CheckedLocation::Problem::otherOrigin:
    throw LocationRefusedError("Not following the upload's Location to " +
                               originText(checked.targetOrigin) + ": it leads away from " +
                               originText(checked.baseOrigin));
  case CheckedLocation::Problem::none:
    break;
  }
  return checked.target;
}

RecordedLocation checkRecordedLocation(std::string_view location, const std::string& uploadsUrl) {
  auto checked = checkLocation(location, uploadsUrl);
  switch (checked.problem) {
  case CheckedLocation::Problem::notUrl:
    return {{}, "the record of an earlier upload holds a location that is not a URL"};
  case CheckedLocation::Problem::otherOrigin:
    return {{},
            "the record of an earlier upload leads to " + originText(checked.targetOrigin) +
                ", away from " + originText(checked.baseOrigin)};
  case CheckedLocation::Problem::none:
    break;
  }
  return {std::move(checked.target), {}};
}

std::uint64_t chunkEnd(std::uint64_t offset, std::uint64_t size, std::uint64_t chunkSize) {
  // Also keeps the subtraction below from wrapping, as the chunk's start is then under size.
  if (offset >= size) {
    return size;
  }
  // Chunks are counted from 0, so a resumed upload first completes its broken chunk: offset 7 of
  // 20 with chunks of 6 gives start 6 and end 12, offset 19 gives start 18 and end 20. Comparing
  // what remains, rather than chunkStart + chunkSize, avoids an overflow near the top of the
  // range.
  const auto chunkStart = offset - offset % chunkSize;
  return size - chunkStart <= chunkSize ? size : chunkStart + chunkSize;
}

UploadConflict uploadConflictOf(std::string_view body) {
  // The offset text is looked for first and wins if a body holds both. The search matches exact
  // case anywhere in the body, so no JSON needs decoding.
  if (body.find("Upload-Offset conflict") != std::string_view::npos) {
    return UploadConflict::offset;
  }
  if (body.find("The resource already exists") != std::string_view::npos) {
    return UploadConflict::objectExists;
  }
  return UploadConflict::other;
}

std::optional<std::uint64_t> uploadOffsetOf(const Headers& headers) {
  const auto found = headers.find("upload-offset");
  if (found == headers.end()) {
    return std::nullopt;
  }
  // A header that is there but malformed counts the same as none.
  return byteCountOf(found->second);
}

} // namespace dorvs
