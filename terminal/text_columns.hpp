#pragma once

// Text bound for one row of a terminal: control characters made visible, and widths
// counted in display columns.

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvs {

// Where the columns of a character come from.
enum class WidthSource {
  // The C library's wcwidth, under its UTF-8 character type.
  cLibrary,
  // Two for every character beyond ASCII: for when that character type cannot be made.
  nonAsciiWide,
};

// Returns the text with each control character (C0, DEL, C1) and each bidirectional or
// line-breaking format character written as an escape ("\t", "\n", "\r", else "\x1b"
// style, byte by byte) and each byte that is not part of well-formed UTF-8 as "\xNN", so
// that the text can neither move the cursor, start an escape sequence nor reorder a line.
std::string escapeControls(std::string_view text);

// Returns the display columns of UTF-8 text as the C library counts them, whatever the
// user's locale: 0 for combining marks, 2 for wide characters, for a character followed by
// U+FE0F and for a printable one it does not know; 1 for a stray byte or a character to be
// escaped. Where the C library cannot say, every character beyond ASCII counts 2.
std::size_t displayColumns(std::string_view text);

// Returns the display columns of UTF-8 text, as above, with widths from the source.
std::size_t displayColumns(std::string_view text, WidthSource source);

// Returns the longest start of the text that fits in the columns, cut between characters
// (a character and the marks of no width that follow it stay together).
std::string_view leadingColumns(std::string_view text, std::size_t columns);

// Returns the longest end of the text that fits in the columns, cut between characters.
std::string_view trailingColumns(std::string_view text, std::size_t columns);

} // namespace dorvs
