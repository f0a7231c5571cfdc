/*
 * Feeds JSON texts to parseJson and checks the value or the FormatError that comes back, then
 * checks textForm on parsed values. Reading is strict: one value with at most white space around
 * it, and no extensions such as comments or trailing commas. The last test runs both functions
 * over a million levels, so neither may use native stack for each level.
 */
#include "common/format_error.hpp"
#include "storage/json.hpp"

#include <gtest/gtest.h>
#include <string>

namespace dorvs {
namespace {

TEST(JsonTest, AcceptsAnyValueWithWhiteSpaceAround) {
  EXPECT_EQ(parseJson(" \t\r\n{\"Key\": \"dorv/a.json\"}\n"), JsonValue({{"Key", "dorv/a.json"}}));
  EXPECT_EQ(parseJson("[1, 2]"), JsonValue::array({1, 2}));
  EXPECT_EQ(parseJson("\"text\""), JsonValue("text"));
  EXPECT_EQ(parseJson(" -12 "), JsonValue(-12));
  EXPECT_TRUE(parseJson("null").is_null());
  // The spelling decides the kind: 2 is an integer, while a fraction or an exponent makes 2.0 and
  // 2e0 floats, though the values are equal.
  EXPECT_TRUE(parseJson("2").is_number_integer());
  EXPECT_TRUE(parseJson("2.0").is_number_float());
  EXPECT_TRUE(parseJson("2e0").is_number_float());
}

TEST(JsonTest, KeepsMembersInBodyOrder) {
  const JsonValue value = parseJson(R"({"z": 1, "a": 2, "m": 3})");
  std::string names;
  for (const auto& [name, member] : value.items()) {
    names += name;
  }
  // Members sorted by name would give "amz" here.
  EXPECT_EQ(names, "zam");
}

TEST(JsonTest, RefusesTextThatIsNotStrictJson) {
  // The last three texts hold a NUL byte, so their lengths are passed. Without them the
  // constructor would stop at the NUL, and "1" would be a valid text.
  const std::string invalid[] = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "+1",
      ".5",
      "1.",
      "NaN",
      "'a'",
      "{a: 1}",
      "[1] [2]",
      "\"a\tb\"",
      "\"\\x\"",
      "// x\n1",
      "/* x */ 1",
      "\xEF\xBB\xBF{}",
      "True",
      "\"\\ud800\"",
      "1e400",
      std::string("1\0", 2),
      std::string("[1]\0 2", 6),
      std::string("\0", 1),
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(parseJson(text), FormatError);
  }
}

TEST(JsonTest, ParseMessagesCarryNoLibraryTag) {
  try {
    parseJson("Bad Gateway");
    ADD_FAILURE() << "no FormatError";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Invalid JSON: parse error at line 1, column 1: syntax error while "
                               "parsing value - invalid literal; last read: 'B'");
  }
}

TEST(JsonTest, WritesTextForms) {
  // The text form drops quotes and escapes, so it cannot be parsed back: "plain" becomes plain,
  // and -0 is written as 0.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"error": "Internal"})", "{error: Internal}"},
      {R"({"message": null, "error": null})", "{message: null, error: null}"},
      {R"({"b": true, "a": false, "n": null})", "{b: true, a: false, n: null}"},
      {R"({"a": [1, -2, 0, -0], "b": {"c": {}, "d": []}})",
       "{a: [1, -2, 0, 0], b: {c: {}, d: []}}"},
      {R"(["q\"uote", "line\nbreak", "caf\u00e9"])", "[q\"uote, line\nbreak, caf\xC3\xA9]"},
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615]",
       "[9223372036854775807, -9223372036854775808, 18446744073709551615]"},
      {"[[[]], [[1]]]", "[[[]], [[1]]]"},
      {"\"plain\"", "plain"},
      {"42", "42"},
      {"1.5", "1.5"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(textForm(parseJson(json)), text);
  }
}

// A response can nest far deeper than the native stack would allow a recursive walk.
TEST(JsonTest, HandlesAMillionLevelsOfNesting) {
  constexpr std::size_t depth = 1'000'000;
  std::string arrays(depth, '[');
  arrays.append(depth, ']');
  // Compared within EXPECT_TRUE, so that a failure does not print two texts of two million
  // characters each.
  EXPECT_TRUE(textForm(parseJson(arrays)) == arrays);

  std::string objects;
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    objects += "{\"a\":";
    text += "{a: ";
  }
  objects += "1";
  objects.append(depth, '}');
  text += "1";
  text.append(depth, '}');
  EXPECT_TRUE(textForm(parseJson(objects)) == text);

  EXPECT_THROW(parseJson(std::string(depth, '[')), FormatError);
}

} // namespace
} // namespace dorvs
