#pragma once

// Character classes of the command line. Only ASCII counts: a byte of a multi-byte
// character is never a letter, a digit or a name character.

#include <string_view>

namespace dorvs {

// Returns whether the byte is an ASCII letter (A to Z, a to z) or digit (0 to 9).
constexpr bool isLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Returns whether the byte may stand in a long option's name.
constexpr bool isNameCharacter(char c) {
  return isLetterOrDigit(c) || c == '-' || c == '_';
}

// Returns whether the text holds a line feed or a carriage return.
constexpr bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace dorvs
