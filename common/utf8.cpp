#include "common/utf8.hpp"

namespace dorvs {
namespace {

// What the lead byte of a sequence asks of the bytes after it.
struct Lead {
  std::size_t length;       // of the whole sequence, 0 for a byte no sequence starts with
  unsigned char bits;       // the lead's own bits of the code point
  unsigned char secondLow;  // the range of the second byte, narrower than 80..BF where that
  unsigned char secondHigh; // keeps out overlong forms, surrogates and values past U+10FFFF
};

Lead leadOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {2, static_cast<unsigned char>(lead & 0x1F), 0x80, 0xBF};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead & 0x0F),
            static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead & 0x07),
            static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0, 0};
}

} // namespace

std::optional<Utf8Character> utf8CharacterAt(std::string_view text, std::size_t offset) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  if (byteAt(0) < 0x80) {
    return Utf8Character{byteAt(0), 1};
  }
  const auto lead = leadOf(byteAt(0));
  if (lead.length == 0 || text.size() - offset < lead.length || byteAt(1) < lead.secondLow ||
      byteAt(1) > lead.secondHigh) {
    return std::nullopt;
  }
  char32_t codePoint = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if ((byteAt(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6) | (byteAt(i) & 0x3F);
  }
  return Utf8Character{codePoint, lead.length};
}

std::optional<std::size_t> firstUtf8Break(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const auto character = utf8CharacterAt(text, offset);
    if (!character) {
      return offset;
    }
    offset += character->length;
  }
  return std::nullopt;
}

} // namespace dorvs
