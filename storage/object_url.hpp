#pragma once

// An object's name is its path with the dot segments resolved, refused above the first.
#include "storage/dot_segments.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

// Percent-encodes, as UTF-8 octets, every character that may not stand in a URI path,
// and "%" too, so that a path is taken as typed.
std::string percentEncodePath(std::string_view path);

// Returns the URL of the object named by path in the bucket; throws OutsideBucketError
// when the path's dot segments climb above its first segment.
std::string objectUrl(std::string_view storageUrl, std::string_view bucketId,
                      std::string_view path);

} // namespace dorvs
