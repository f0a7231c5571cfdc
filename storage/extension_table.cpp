#include "storage/extension_table.hpp"

#include "common/ascii.hpp"

#include <string>
#include <unordered_map>

namespace dorvs {

namespace {

constexpr std::string_view fallbackMediaType = "application/octet-stream";

// Returns the table as a map from extension to media type, built on first use.
const std::unordered_map<std::string_view, std::string_view>& extensionIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, std::string_view> map;
    for (const auto& row : extensionTable()) {
      map.emplace(row.extension, row.mediaType);
    }
    return map;
  }();
  return index;
}

// Returns the key a path is looked up by: the text after its last "." in lower case,
// or the whole path unchanged when it has no "." or ends in one.
std::string lookupKey(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) {
    return std::string(path);
  }
  return asciiLowerCase(path.substr(dot + 1));
}

} // namespace

std::string_view contentTypeFor(std::string_view path) {
  const auto& index = extensionIndex();
  const auto found = index.find(lookupKey(path));
  return found == index.end() ? fallbackMediaType : found->second;
}

} // namespace dorvs
