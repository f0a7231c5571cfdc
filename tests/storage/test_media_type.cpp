/*
 * Checks parseMediaType with two tables, one of values it must accept and one of values it must
 * refuse. An accepted value is compared part by part: type and subtype come out in lower case,
 * while parameters keep their case and their order. A refused value must raise FormatError with a
 * message that names what was expected where reading stopped.
 */
#include "common/format_error.hpp"
#include "storage/media_type.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace dorvs {
namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// In a raw string the backslashes stay as written, so \t in this message is a backslash and a t,
// not a tab.
const std::string expectedToken =
    R"msg(Invalid media type: expected /[^()<>@,;:"\\/[\]?={} \t\x00-\x1F\x7F]+/.)msg";
const std::string expectedSlash = "Invalid media type: expected \"/\".";
const std::string expectedEquals = "Invalid media type: expected \"=\".";
const std::string expectedQuoted = "Invalid media type: expected quoted string.";
const std::string expectedEnd = "Invalid media type: expected no more input.";

struct ReadCase {
  std::string value;
  std::string type;
  std::string subtype;
  Parameters parameters;
};

TEST(MediaTypeTest, ReadsWellFormedValues) {
  // A tab is accepted in quotes only as the second half of a backslash pair; a bare one is refused
  // in the table further down.
  const ReadCase cases[] = {
      {"text/plain", "text", "plain", {}},
      {"Application/JSON", "application", "json", {}},
      // White space: runs of blanks, each optionally after CR LF, around the parts.
      {" \t text/plain \t", "text", "plain", {}},
      {"\r\n text/plain\r\n\t", "text", "plain", {}},
      {"text/plain;a=b", "text", "plain", {{"a", "b"}}},
      {"text/plain ; \r\n Name=Value ;b=c", "text", "plain", {{"Name", "Value"}, {"b", "c"}}},
      // Characters above 0x7F belong to tokens.
      {"t\xC3\xA9xt/pl\xFF", "t\xC3\xA9xt", "pl\xFF", {}},
      // Quoted strings: backslash pairs become their second character.
      {R"(a/b; x="")", "a", "b", {{"x", ""}}},
      {R"(a/b; x="a b;c=d")", "a", "b", {{"x", "a b;c=d"}}},
      {R"(a/b; x="\a\\b")", "a", "b", {{"x", "a\\b"}}},
      {"a/b; x=\"\\\tt\"", "a", "b", {{"x", "\tt"}}},
      {"a/b; x=\"\\\x7F\"", "a", "b", {{"x", "\x7F"}}},
      // A backslash does not protect a double quote; a lone one at the end stays.
      {R"(a/b; x="a\")", "a", "b", {{"x", "a\\"}}},
      {R"(a/b; x="a\"; y=z)", "a", "b", {{"x", "a\\"}, {"y", "z"}}},
      {"a/b; x=\"\\\\\t\"", "a", "b", {{"x", "\\\t"}}},
      {"a/b; x=\"\xC3\xA9\"", "a", "b", {{"x", "\xC3\xA9"}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.value);
    const MediaType mediaType = parseMediaType(c.value);
    EXPECT_EQ(mediaType.type, c.type);
    EXPECT_EQ(mediaType.subtype, c.subtype);
    EXPECT_EQ(mediaType.parameters, c.parameters);
  }
}

struct FailCase {
  std::string value;
  std::string message;
};

TEST(MediaTypeTest, NamesWhereReadingStops) {
  // Blanks may stand around the semicolon but not around the slash or the equals sign, and their
  // side decides the message: "text / plain" stops before the slash, "text/ plain" after it. CR LF
  // counts as white space only with a blank after it, so "text/plain\r\n" has input left over. In
  // x="a\"b" the quote after the backslash ends the string and b is left.
  const FailCase cases[] = {
      {"", expectedToken},
      {" \t ", expectedToken},
      {"/plain", expectedToken},
      {"text/", expectedToken},
      {"text/ plain", expectedToken},
      {"text/plain;", expectedToken},
      {"text/plain; =x", expectedToken},
      {"te\x01xt/plain", expectedSlash},
      {"text", expectedSlash},
      {"text / plain", expectedSlash},
      {"text\\/plain", expectedSlash},
      {"text/plain; charset", expectedEquals},
      {"text/plain; charset = utf-8", expectedEquals},
      {"text/plain; charset= utf-8", expectedQuoted},
      {"text/plain; charset=", expectedQuoted},
      {"text/plain; x=\"open", expectedQuoted},
      {"text/plain; x=\"a\tb\"", expectedQuoted},
      {"text/plain; x=\"\\\n\"", expectedQuoted},
      {"text/plain; x=\"\\\r\"", expectedQuoted},
      {"text/plain; x=\"\\\t\t\"", expectedQuoted},
      {"text/plain; x=\"\x7F\"", expectedQuoted},
      {"application/json, text/plain", expectedEnd},
      {"text/plain x", expectedEnd},
      {"text/plain\r\n", expectedEnd},
      {"text/plain\r\nx", expectedEnd},
      {"text/plain\n x", expectedEnd},
      {"text/plain; x=\"a\\\"b\"", expectedEnd},
      {"text/plain; x=y z", expectedEnd},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      parseMediaType(c.value);
      ADD_FAILURE() << "no FormatError";
    } catch (const FormatError& error) {
      // The expected message is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

} // namespace
} // namespace dorvs
