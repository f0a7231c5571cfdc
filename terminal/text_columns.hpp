#pragma once

// Text bound for one row of a terminal: control characters made visible, and widths
// counted in display columns.

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvs {

// Returns the text with each control character written as an escape ("\t", "\n", "\r",
// else "\x1b" style) and each byte that is not part of well-formed UTF-8 as "\xNN", so that
// the text can neither move the cursor nor start an escape sequence.
std::string escapeControls(std::string_view text);

// Returns the display columns of UTF-8 text: two for each wide East Asian character or
// emoji, one for any other character or stray byte.
std::size_t displayColumns(std::string_view text);

// Returns the longest start of the text that fits in the columns, cut between characters.
std::string_view leadingColumns(std::string_view text, std::size_t columns);

// Returns the longest end of the text that fits in the columns, cut between characters.
std::string_view trailingColumns(std::string_view text, std::size_t columns);

} // namespace dorvs
