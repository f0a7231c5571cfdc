#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

// Resolves the "." and ".." segments of a path on the path alone (as RFC 3986, section
// 5.2.4, would); a leading "/" stays. Returns nothing when a ".." climbs above the first
// segment.
std::optional<std::string> resolveDotSegments(std::string_view path);

// Percent-encodes, as UTF-8 octets, every character that may not stand in a URI path,
// and "%" too, so that a path is taken as typed.
std::string percentEncodePath(std::string_view path);

// Returns the URL of the object named by path in the bucket; throws OutsideBucketError
// when the path's dot segments climb above its first segment.
std::string objectUrl(std::string_view storageUrl, std::string_view bucketId,
                      std::string_view path);

} // namespace dorvs
