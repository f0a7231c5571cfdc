/*
 * Checks the two steps that turn an answer's bytes into text: textEncodingFor picks Latin-1,
 * US-ASCII or UTF-8 from the content-type header, and decodeText turns the bytes into UTF-8 by
 * that choice. Latin-1 takes any byte, while the other two throw FormatError for bytes they cannot
 * take. The messages are compared word for word, so a change of wording must be made here as well.
 */
#include "common/format_error.hpp"
#include "storage/text_encoding.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace dorvs {
namespace {

// With std::nullopt the header is left out altogether, which is not the same as an empty value.
Headers withContentType(const std::optional<std::string>& contentType) {
  Headers headers{{"content-length", "2"}};
  if (contentType) {
    headers["content-type"] = *contentType;
  }
  return headers;
}

struct EncodingCase {
  std::optional<std::string> contentType;
  TextEncoding encoding;
};

TEST(TextEncodingTest, ChoosesTheEncodingFromTheCharset) {
  // Latin-1 is the fallback without a charset and for an unknown one, JSON included. Names match
  // in any case, but "utf8" is not a known name while "csUTF8" is. Of two charsets the last wins:
  // us-ascii and then utf-8 gives UTF-8.
  const EncodingCase cases[] = {
      {std::nullopt, TextEncoding::latin1},
      {"application/json", TextEncoding::latin1},
      {"text/html; format=flowed", TextEncoding::latin1},
      {"application/json; charset=utf-8", TextEncoding::utf8},
      {"Application/JSON; CHARSET=UTF-8", TextEncoding::utf8},
      {"application/json; charset=\"utf-8\"", TextEncoding::utf8},
      {"application/json; charset=csUTF8", TextEncoding::utf8},
      {"application/json; charset=utf8", TextEncoding::latin1},
      {"application/json; charset=UTF-16", TextEncoding::latin1},
      {"application/json; charset=windows-1252", TextEncoding::latin1},
      {"text/plain; charset=us-ascii; Charset=utf-8", TextEncoding::utf8},
      {"text/plain; charset=utf-8; charset=\"ISO_646.irv:1991\"", TextEncoding::usAscii},
      {"text/plain; charset=ANSI_X3.4-1968", TextEncoding::usAscii},
      {"text/plain; charset=us", TextEncoding::usAscii},
      {"text/plain; charset=\"iso_8859-1:1987\"", TextEncoding::latin1},
      {"text/plain; charset=\"\"", TextEncoding::latin1},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(none)"));
    EXPECT_EQ(textEncodingFor(withContentType(c.contentType)), c.encoding);
  }
}

TEST(TextEncodingTest, RefusesAMalformedContentType) {
  // Each message names what was expected where parsing stopped: in "charset = utf-8" a space
  // stands where "=" must follow, and after a final ";" a parameter name is required.
  const std::pair<std::string, std::string> cases[] = {
      {"application/json; charset = utf-8", "Invalid media type: expected \"=\"."},
      {"application/json; charset= utf-8", "Invalid media type: expected quoted string."},
      {"text / plain", "Invalid media type: expected \"/\"."},
      {"application/json;",
       R"msg(Invalid media type: expected /[^()<>@,;:"\\/[\]?={} \t\x00-\x1F\x7F]+/.)msg"},
      {"application/json, text/plain", "Invalid media type: expected no more input."},
  };
  for (const auto& [contentType, message] : cases) {
    SCOPED_TRACE(contentType);
    try {
      textEncodingFor(withContentType(contentType));
      // Reached when nothing was thrown; without it an accepted value would pass unnoticed.
      ADD_FAILURE() << "no FormatError";
    } catch (const FormatError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(TextEncodingTest, Latin1TurnsEachByteIntoItsCharacter) {
  EXPECT_EQ(decodeText("", TextEncoding::latin1), "");
  // The UTF-8 bytes of é are two Latin-1 characters, Ã and ©.
  EXPECT_EQ(decodeText("caf\xC3\xA9", TextEncoding::latin1), "caf\xC3\x83\xC2\xA9");
  // The length is given because the leading zero byte would end a plain literal. 0x00 and 0x7F
  // stay one byte, 0x80 and 0xFF become two, so 4 bytes turn into 6.
  EXPECT_EQ(decodeText(std::string("\x00\x7F\x80\xFF", 4), TextEncoding::latin1),
            std::string("\x00\x7F\xC2\x80\xC3\xBF", 6));
}

TEST(TextEncodingTest, UsAsciiRefusesBytesAbove7F) {
  EXPECT_EQ(decodeText(std::string("a\x00\x7F", 3), TextEncoding::usAscii),
            std::string("a\x00\x7F", 3));
  try {
    decodeText("ab\x80", TextEncoding::usAscii);
    ADD_FAILURE() << "no FormatError";
  } catch (const FormatError& error) {
    // Offsets count from 0, so the third byte is at 2.
    EXPECT_STREQ(error.what(), "Invalid US-ASCII in the answer: byte 0x80 at byte offset 2.");
  }
}

TEST(TextEncodingTest, Utf8KeepsValidSequences) {
  // Most rows sit at the ends of the range of a sequence length. EF BB BF, the byte order mark,
  // must come back and not be stripped.
  const std::string valid[] = {
      "",
      std::string("\x00", 1),
      "\x7F",
      "\xC2\x80",         // U+0080
      "\xDF\xBF",         // U+07FF
      "\xE0\xA0\x80",     // U+0800
      "\xED\x9F\xBF",     // U+D7FF, below the surrogates
      "\xEE\x80\x80",     // U+E000, above them
      "\xEF\xBB\xBF",     // U+FEFF
      "\xF0\x90\x80\x80", // U+10000
      "\xF4\x8F\xBF\xBF", // U+10FFFF
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  for (const std::string& bytes : valid) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(decodeText(bytes, TextEncoding::utf8), bytes);
  }
}

TEST(TextEncodingTest, Utf8RefusesMalformedSequences) {
  // The number is where the bad sequence starts, not the byte that breaks it: E2 82 41 fails at
  // its third byte but is reported at 0. Overlong forms are refused although their bits decode: C0
  // AF would give 0x2F, which fits in one byte.
  const std::pair<std::string, std::size_t> invalid[] = {
      {"\x80", 0},                 // a continuation byte alone
      {"ab\xBF", 2},               // another
      {"\xC0\xAF", 0},             // overlong "/"
      {"\xC1\xBF", 0},             // overlong
      {"\xE0\x9F\xBF", 0},         // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0},     // overlong U+FFFF
      {"\xED\xA0\x80", 0},         // U+D800, a surrogate
      {"x\xED\xBF\xBF", 1},        // U+DFFF
      {"\xF4\x90\x80\x80", 0},     // U+110000
      {"\xF5\x80\x80\x80", 0},     // a lead byte past U+10FFFF
      {"\xFE", 0},                 // never in UTF-8
      {"\xFF", 0},                 //
      {"caf\xC3", 3},              // cut short at the end
      {"\xE2\x82", 0},             //
      {"\xF0\x9F\x98", 0},         //
      {"\xC3\x41", 0},             // a lead byte without its continuation
      {"\xE2\x82\x41", 0},         //
      {"\xF0\x9F\x98\xC3\xA9", 0}, //
  };
  for (const auto& [bytes, offset] : invalid) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    try {
      decodeText(bytes, TextEncoding::utf8);
      ADD_FAILURE() << "no FormatError";
    } catch (const FormatError& error) {
      EXPECT_EQ(error.what(),
                "Invalid UTF-8 in the answer at byte offset " + std::to_string(offset) + ".");
    }
  }
}

} // namespace
} // namespace dorvs
