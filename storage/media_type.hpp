#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvs {

// A Content-Type value read by its grammar: type and subtype lower-cased,
// parameters in order with their values as written.
struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Reads a media type; throws FormatError with the message for where reading stopped.
MediaType parseMediaType(std::string_view value);

} // namespace dorvs
