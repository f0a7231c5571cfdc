#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvs {

// Returns the bytes as lowercase hexadecimal, two digits a byte, as digests are written.
inline std::string lowerHexOf(const unsigned char* bytes, std::size_t count) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

} // namespace dorvs
