/*
 * Picks the encoding of an answer's body from its Content-Type header and turns the body into
 * UTF-8 text. textEncodingFor lower-cases the charset and looks it up in a fixed table; a missing
 * header, a missing charset or an unlisted name gives Latin-1. decodeText then hands the bytes to
 * the decoder of the chosen encoding. The UTF-8 and US-ASCII decoders return the bytes unchanged
 * or throw FormatError with the offset of the bad byte, while the Latin-1 decoder accepts every
 * byte and rewrites the high ones.
 */
#include "storage/text_encoding.hpp"

#include "common/ascii.hpp"
#include "common/format_error.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "storage/media_type.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace dorvs {

namespace {

struct CharsetName {
  // Compared exactly with a name already in lower case, so an entry with a capital letter would
  // never match.
  std::string_view name;
  TextEncoding encoding;
};

// The charset names that select an encoding, in lower case. Any other name means Latin-1.
constexpr std::array charsetNames{
    CharsetName{"utf-8", TextEncoding::utf8},
    CharsetName{"csutf8", TextEncoding::utf8},
    CharsetName{"iso_8859-1:1987", TextEncoding::latin1},
    CharsetName{"iso-ir-100", TextEncoding::latin1},
    CharsetName{"iso_8859-1", TextEncoding::latin1},
    CharsetName{"iso-8859-1", TextEncoding::latin1},
    CharsetName{"latin1", TextEncoding::latin1},
    CharsetName{"l1", TextEncoding::latin1},
    CharsetName{"ibm819", TextEncoding::latin1},
    CharsetName{"cp819", TextEncoding::latin1},
    CharsetName{"csisolatin1", TextEncoding::latin1},
    CharsetName{"iso-ir-6", TextEncoding::usAscii},
    CharsetName{"ansi_x3.4-1968", TextEncoding::usAscii},
    CharsetName{"ansi_x3.4-1986", TextEncoding::usAscii},
    CharsetName{"iso_646.irv:1991", TextEncoding::usAscii},
    CharsetName{"iso646-us", TextEncoding::usAscii},
    CharsetName{"us-ascii", TextEncoding::usAscii},
    CharsetName{"us", TextEncoding::usAscii},
    CharsetName{"ibm367", TextEncoding::usAscii},
    CharsetName{"cp367", TextEncoding::usAscii},
    CharsetName{"csascii", TextEncoding::usAscii},
    CharsetName{"ascii", TextEncoding::usAscii},
};

// Returns the value of the last "charset" parameter, whatever the case of its name.
std::optional<std::string> charsetOf(const MediaType& mediaType) {
  std::optional<std::string> charset;
  for (const auto& [name, value] : mediaType.parameters) {
    if (asciiLowerCase(name) == "charset") {
      // Goes on after a match, so a later parameter replaces an earlier one: utf-8 followed by
      // ascii gives ascii.
      charset = value;
    }
  }
  return charset;
}

std::string hexByte(unsigned char byte) {
  std::string text = "0x";
  appendHexByte(text, byte, HexLetters::upper);
  return text;
}

[[noreturn]] void throwInvalidUtf8(std::size_t offset) {
  throw FormatError("Invalid UTF-8 in the answer at byte offset " + std::to_string(offset) + ".");
}

std::string decodeUtf8(std::string_view bytes) {
  if (const auto broken = firstUtf8Break(bytes)) {
    throwInvalidUtf8(*broken);
  }
  return std::string(bytes);
}

std::string decodeUsAscii(std::string_view bytes) {
  // The cast matters where char is signed: 0xE9 would be -23 there and pass for ASCII.
  const auto outside = std::find_if(bytes.begin(), bytes.end(),
                                    [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
  if (outside != bytes.end()) {
    throw FormatError("Invalid US-ASCII in the answer: byte " +
                      hexByte(static_cast<unsigned char>(*outside)) + " at byte offset " +
                      std::to_string(outside - bytes.begin()) + ".");
  }
  return std::string(bytes);
}

std::string decodeLatin1(std::string_view bytes) {
  // Each byte above 0x7F becomes two in UTF-8, so the size plus this count is the exact length of
  // the result.
  const auto high = std::count_if(bytes.begin(), bytes.end(),
                                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
  std::string text;
  text.reserve(bytes.size() + static_cast<std::size_t>(high));
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // Latin-1 bytes equal their code points, so two UTF-8 bytes hold them all: the top two bits
      // go in the first, the low six in the second. 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
      // 0xA9.
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

} // namespace

TextEncoding textEncodingFor(const Headers& headers) {
  const auto contentType = headers.find("content-type");
  if (contentType == headers.end()) {
    return TextEncoding::latin1;
  }
  const std::optional<std::string> charset = charsetOf(parseMediaType(contentType->second));
  if (!charset) {
    return TextEncoding::latin1;
  }
  const std::string name = asciiLowerCase(*charset);
  for (const CharsetName& known : charsetNames) {
    if (known.name == name) {
      return known.encoding;
    }
  }
  return TextEncoding::latin1;
}

std::string decodeText(std::string_view bytes, TextEncoding encoding) {
  switch (encoding) {
  case TextEncoding::utf8:
    return decodeUtf8(bytes);
  case TextEncoding::usAscii:
    return decodeUsAscii(bytes);
  case TextEncoding::latin1:
    // Leaves the switch for the return below, so that the function ends in a return for any value
    // of encoding.
    break;
  }
  return decodeLatin1(bytes);
}

} // namespace dorvs
