#include "terminal/text_columns.hpp"

#include <optional>
#include <vector>

namespace dorvs {
namespace {

struct Character {
  char32_t codePoint;
  std::size_t length;
};

// Decodes the well-formed UTF-8 character at the offset; none for a stray or overlong
// sequence, a surrogate or a value above U+10FFFF.
std::optional<Character> characterAt(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) {
    return Character{lead, 1};
  }
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - offset < length) {
    return std::nullopt;
  }
  for (std::size_t index = 1; index < length; ++index) {
    const auto next = static_cast<unsigned char>(text[offset + index]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < smallest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  return Character{codePoint, length};
}

bool isControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// The characters most terminals draw two columns wide: Hangul, CJK, full-width forms and
// the common emoji blocks.
bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || c == 0x2329 || c == 0x232A ||
         (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) ||
         (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

void appendHexEscape(std::string& out, unsigned char byte) {
  constexpr std::string_view digits = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

void appendEscape(std::string& out, std::string_view bytes) {
  if (bytes == "\t") {
    out += "\\t";
  } else if (bytes == "\n") {
    out += "\\n";
  } else if (bytes == "\r") {
    out += "\\r";
  } else {
    for (const char byte : bytes) {
      appendHexEscape(out, static_cast<unsigned char>(byte));
    }
  }
}

struct Piece {
  std::size_t length;
  std::size_t columns;
};

// Splits the text into characters (a stray byte is one of its own) with their columns.
std::vector<Piece> piecesOf(std::string_view text) {
  std::vector<Piece> pieces;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto character = characterAt(text, offset);
    const auto length = character ? character->length : 1;
    pieces.push_back({length, character && isWide(character->codePoint) ? 2U : 1U});
    offset += length;
  }
  return pieces;
}

} // namespace

std::string escapeControls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const auto character = characterAt(text, offset);
    if (!character) {
      appendHexEscape(escaped, static_cast<unsigned char>(text[offset]));
      ++offset;
      continue;
    }
    const auto bytes = text.substr(offset, character->length);
    if (isControl(character->codePoint)) {
      appendEscape(escaped, bytes);
    } else {
      escaped += bytes;
    }
    offset += character->length;
  }
  return escaped;
}

std::size_t displayColumns(std::string_view text) {
  std::size_t columns = 0;
  for (const auto& piece : piecesOf(text)) {
    columns += piece.columns;
  }
  return columns;
}

std::string_view leadingColumns(std::string_view text, std::size_t columns) {
  std::size_t length = 0;
  std::size_t used = 0;
  for (const auto& piece : piecesOf(text)) {
    if (used + piece.columns > columns) {
      break;
    }
    used += piece.columns;
    length += piece.length;
  }
  return text.substr(0, length);
}

std::string_view trailingColumns(std::string_view text, std::size_t columns) {
  const auto pieces = piecesOf(text);
  std::size_t length = 0;
  std::size_t used = 0;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (used + piece->columns > columns) {
      break;
    }
    used += piece->columns;
    length += piece->length;
  }
  return text.substr(text.size() - length);
}

} // namespace dorvs
