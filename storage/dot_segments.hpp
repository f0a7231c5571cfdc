#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

// What a ".." that would climb above the first segment of a path does.
enum class AboveFirstSegment {
  refuse, // the path is refused: an object name may not lead out of the bucket
  stay,   // the ".." is dropped and the path stays at its top, as RFC 3986 resolves a URL's
};

// Resolves the "." and ".." segments of a path on the path alone, as RFC 3986 (section
// 5.2.4) removes them from an absolute path: a leading "/" stays, and a path that ends in
// "." or ".." ends in "/". Returns nothing when a ".." climbs above the first segment and
// above is refuse.
std::optional<std::string> resolveDotSegments(std::string_view path,
                                              AboveFirstSegment above = AboveFirstSegment::refuse);

} // namespace dorvs
