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

// Returns the value of a hexadecimal digit of either letter case; -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Returns text with each "%XX" decoded; a "%" not followed by two hex digits stays as it is.
inline std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '%' && index + 2 < text.size() && hexDigitValue(text[index + 1]) >= 0 &&
        hexDigitValue(text[index + 2]) >= 0) {
      decoded +=
          static_cast<char>(hexDigitValue(text[index + 1]) * 16 + hexDigitValue(text[index + 2]));
      index += 2;
    } else {
      decoded += text[index];
    }
  }
  return decoded;
}

} // namespace dorvs
