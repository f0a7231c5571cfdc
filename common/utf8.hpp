#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace dorvs {

// A character decoded from UTF-8: its code point and how many bytes encode it.
struct Utf8Character {
  char32_t codePoint;
  std::size_t length;
};

// Decodes the character that starts at offset, which must lie inside text; none when the
// bytes there are not a well-formed sequence (RFC 3629): a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF or a sequence cut short.
std::optional<Utf8Character> utf8CharacterAt(std::string_view text, std::size_t offset);

// Returns the offset of the first sequence in text that is not well-formed UTF-8; none when
// all of text is.
std::optional<std::size_t> firstUtf8Break(std::string_view text);

} // namespace dorvs
