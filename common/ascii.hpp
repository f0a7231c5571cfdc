#pragma once

#include <string>
#include <string_view>

namespace dorvs {

// Lower-cases the ASCII letters A to Z and leaves every other byte as it is; protocol
// names (headers, schemes, charsets, extensions) are compared this way, never by locale.
inline std::string asciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

} // namespace dorvs
