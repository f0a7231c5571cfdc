#include "terminal/text_columns.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"

#include <locale.h>
#include <optional>
#include <vector>
#include <wchar.h>

namespace dorvs {
namespace {

// Characters a terminal acts on rather than draws (C0, DEL, C1), and those that reorder or
// break the text around them (bidirectional marks, embeddings and isolates, the line and
// paragraph separators), which glibc counts as printable. U+200D, the joiner inside emoji,
// is left alone.
bool isEscaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

constexpr char32_t emojiPresentation = 0xFE0F;

// The C library's character type for UTF-8, made once for the purpose whatever the user's
// locale is; absent where the system cannot make it.
class Utf8CharacterType {
public:
  Utf8CharacterType() {
    for (const char* name : {"C.UTF-8", "C.utf8"}) {
      locale_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
      if (locale_ != static_cast<locale_t>(nullptr)) {
        return;
      }
    }
  }
  ~Utf8CharacterType() {
    if (locale_ != static_cast<locale_t>(nullptr)) {
      ::freelocale(locale_);
    }
  }
  Utf8CharacterType(const Utf8CharacterType&) = delete;
  Utf8CharacterType& operator=(const Utf8CharacterType&) = delete;

  locale_t get() const { return locale_; }

private:
  locale_t locale_ = static_cast<locale_t>(nullptr);
};

locale_t utf8CharacterType() {
  static const Utf8CharacterType characterType;
  return characterType.get();
}

// Makes a locale the calling thread's while alive, then puts the one before back.
class ThreadLocale {
public:
  explicit ThreadLocale(locale_t locale) : previous_(::uselocale(locale)) {}
  ~ThreadLocale() { ::uselocale(previous_); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
  locale_t previous_;
};

// Returns the columns of a character that is not escaped. Under the C library's UTF-8
// character type (already the thread's), wcwidth says; a printable character newer than
// its tables counts 2, so that the line can only come out shorter than counted.
std::size_t columnsOf(char32_t c, WidthSource source) {
  if (c < 0x80) {
    return 1;
  }
  if (source == WidthSource::nonAsciiWide) {
    return 2;
  }
  const int width = ::wcwidth(static_cast<wchar_t>(c));
  return width < 0 ? 2 : static_cast<std::size_t>(width);
}

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  appendHexByte(out, byte, HexLetters::lower);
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

WidthSource availableWidthSource() {
  return utf8CharacterType() != static_cast<locale_t>(nullptr) ? WidthSource::cLibrary
                                                               : WidthSource::nonAsciiWide;
}

// Splits the text into what a terminal draws as one: a character with the characters of no
// width that follow it (combining marks, joiners), or a stray byte. A character followed by
// U+FE0F is drawn as an emoji, two columns wide.
std::vector<Piece> piecesOf(std::string_view text, WidthSource source) {
  std::optional<ThreadLocale> locale;
  if (source == WidthSource::cLibrary) {
    locale.emplace(utf8CharacterType());
  }
  std::vector<Piece> pieces;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto character = utf8CharacterAt(text, offset);
    const auto length = character ? character->length : 1;
    offset += length;
    if (!character || isEscaped(character->codePoint)) {
      pieces.push_back({length, 1});
      continue;
    }
    const auto columns = columnsOf(character->codePoint, source);
    if (columns == 0 && !pieces.empty()) {
      auto& base = pieces.back();
      base.length += length;
      if (character->codePoint == emojiPresentation && base.columns == 1) {
        base.columns = 2;
      }
      continue;
    }
    pieces.push_back({length, columns});
  }
  return pieces;
}

} // namespace

std::string escapeControls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const auto character = utf8CharacterAt(text, offset);
    if (!character) {
      appendHexEscape(escaped, static_cast<unsigned char>(text[offset]));
      ++offset;
      continue;
    }
    const auto bytes = text.substr(offset, character->length);
    if (isEscaped(character->codePoint)) {
      appendEscape(escaped, bytes);
    } else {
      escaped += bytes;
    }
    offset += character->length;
  }
  return escaped;
}

std::size_t displayColumns(std::string_view text) {
  return displayColumns(text, availableWidthSource());
}

std::size_t displayColumns(std::string_view text, WidthSource source) {
  std::size_t columns = 0;
  for (const auto& piece : piecesOf(text, source)) {
    columns += piece.columns;
  }
  return columns;
}

std::string_view leadingColumns(std::string_view text, std::size_t columns) {
  std::size_t length = 0;
  std::size_t used = 0;
  for (const auto& piece : piecesOf(text, availableWidthSource())) {
    if (used + piece.columns > columns) {
      break;
    }
    used += piece.columns;
    length += piece.length;
  }
  return text.substr(0, length);
}

std::string_view trailingColumns(std::string_view text, std::size_t columns) {
  const auto pieces = piecesOf(text, availableWidthSource());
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
