#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvs {

// The letters of the hexadecimal digits above 9: digests are written in lower case,
// percent-encoding and the bytes named in messages in upper case.
enum class HexLetters { lower, upper };

// Appends byte as two hexadecimal digits, the high one first.
inline void appendHexByte(std::string& out, unsigned char byte, HexLetters letters) {
  const std::string_view digits =
      letters == HexLetters::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

// Returns the bytes as hexadecimal, two digits a byte.
inline std::string hexOf(const unsigned char* bytes, std::size_t count, HexLetters letters) {
  std::string text;
  text.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    appendHexByte(text, bytes[i], letters);
  }
  return text;
}

} // namespace dorvs
