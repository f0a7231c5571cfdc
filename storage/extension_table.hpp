#pragma once

#include <span>
#include <string_view>

namespace dorvs {

struct ExtensionRow {
  std::string_view extension;
  std::string_view mediaType;
};

// Returns the rows of the extension table, in table order.
std::span<const ExtensionRow> extensionTable();

// Returns the media type of a path, chosen by the text after its last ".".
std::string_view contentTypeFor(std::string_view path);

} // namespace dorvs
