/*
 * Runs utf8CharacterAt and firstUtf8Break over tables of byte strings. The first gives the code
 * point and byte length of the character at an offset, or nothing when the bytes there are not
 * well-formed. The second gives the offset where the first bad sequence starts, or nothing for a
 * text without one.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace dorvs {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesOnly) {
  const struct {
    // The first row passes its length, since a view made from that literal alone would end at the
    // NUL and be empty.
    std::string_view bytes;
    std::optional<char32_t> codePoint; // none: not well-formed
    // Compared only in rows with a code point, so the 0 of the others is never read.
    std::size_t length;
  } examples[] = {
      {{"\0", 1}, 0x00, 1},
      {"A", 0x41, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9tail", 0xE9, 2}, // only the sequence at the offset is read
      {"\x80", std::nullopt, 0}, // a continuation byte alone
      {"\xBF", std::nullopt, 0},
      {"\xC0\x80", std::nullopt, 0}, // overlong forms
      {"\xC1\xBF", std::nullopt, 0},
      {"\xE0\x9F\xBF", std::nullopt, 0},
      {"\xF0\x8F\xBF\xBF", std::nullopt, 0},
      {"\xED\xA0\x80", std::nullopt, 0}, // surrogates
      {"\xED\xBF\xBF", std::nullopt, 0},
      {"\xF4\x90\x80\x80", std::nullopt, 0}, // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 0},
      {"\xF8\x88\x80\x80\x80", std::nullopt, 0},
      {"\xFF", std::nullopt, 0},
      {"\xC3", std::nullopt, 0}, // cut short
      {"\xE2\x82", std::nullopt, 0},
      {"\xF0\x9F\x98", std::nullopt, 0},
      {"\xC3(", std::nullopt, 0}, // a continuation that is not one
      {"\xE2\x82(", std::nullopt, 0},
      {"\xF0\x9F\x98(", std::nullopt, 0},
  };
  for (const auto& example : examples) {
    const auto character = utf8CharacterAt(example.bytes, 0);
    // Ends the test on a mismatch, so codePoint is known to hold a value where it is dereferenced
    // below.
    ASSERT_EQ(character.has_value(), example.codePoint.has_value())
        << ::testing::PrintToString(example.bytes);
    if (character) {
      EXPECT_EQ(character->codePoint, *example.codePoint)
          << ::testing::PrintToString(example.bytes);
      EXPECT_EQ(character->length, example.length) << ::testing::PrintToString(example.bytes);
    }
  }
}

TEST(Utf8Test, FindsWhereTheFirstBrokenSequenceStarts) {
  const struct {
    std::string_view text;
    // Counted in bytes, not characters: in "caf\xC3\xA9\xC3(\xFF" the accented letter takes
    // offsets 3 and 4, so the broken sequence starts at 5.
    std::optional<std::size_t> broken;
  } examples[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xFF", 0},
      {"caf\xC3", 3},              // cut short at the end
      {"caf\xC3\xA9\xC3(\xFF", 5}, // the first of two breaks
      {"ab\xE2\x82\xAC\xED\xA0\x80", 5},
      {"a\xC0\xAF", 1},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(firstUtf8Break(example.text), example.broken)
        << ::testing::PrintToString(example.text);
  }
}

} // namespace
} // namespace dorvs
