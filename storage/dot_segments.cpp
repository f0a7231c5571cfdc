/*
 * Resolves a path in one pass over its segments, with the kept ones as a stack: a ".." takes the
 * last one off, so "a/b/../c" becomes "a/c".
 */
#include "storage/dot_segments.hpp"

#include <vector>

namespace dorvs {

std::optional<std::string> resolveDotSegments(std::string_view path, AboveFirstSegment above) {
  const bool absolute = path.starts_with('/');
  // The leading "/" is set aside, as it would otherwise give an empty first segment for a ".." to
  // take off.
  if (absolute) {
    path.remove_prefix(1);
  }
  std::vector<std::string_view> kept;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    const bool last = end == std::string_view::npos;
    if (segment == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (above == AboveFirstSegment::refuse) {
        return std::nullopt;
      }
    } else if (segment != ".") {
      // An empty segment is kept like a name, so "a//b" comes out unchanged.
      kept.push_back(segment);
    }
    if (last) {
      if (segment == "." || segment == "..") {
        kept.emplace_back(); // "x/." and "x/.." name the folder, and end in "/"
      }
      break;
    }
    start = end + 1;
  }
  std::string resolved = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    resolved += i == 0 ? "" : "/";
    resolved += kept[i];
  }
  return resolved;
}

} // namespace dorvs
