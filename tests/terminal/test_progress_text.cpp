#include "terminal/progress_text.hpp"
#include "terminal/text_columns.hpp"

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace dorvs {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

struct TextCase {
  std::string text;
  std::string expected;
};

TEST(TextColumnsTest, EscapesWhatCouldMoveTheCursor) {
  const TextCase cases[] = {
      {"assets/logo.png", "assets/logo.png"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      // C1 controls in UTF-8: U+009B is a one-character CSI on some terminals.
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      // Well-formed UTF-8 passes; stray, cut, overlong and surrogate bytes do not.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xa6"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut\xe6\x97", "cut\\xe6\\x97"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapeControls(c.text), c.expected);
  }
}

TEST(TextColumnsTest, CountsAndCutsDisplayColumns) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::size_t limit;
    std::string leading;
    std::string trailing;
  };
  const Case cases[] = {
      {"", 0, 3, "", ""},
      {"abcdef", 6, 3, "abc", "def"},
      {"abcdef", 6, 9, "abcdef", "abcdef"},
      // Two bytes, one column each: cut between characters, never inside one.
      {"\xc3\xa9t\xc3\xa9", 3, 2, "\xc3\xa9t", "t\xc3\xa9"},
      // Wide characters take two columns; one that does not fit whole is left out.
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, 3, "\xe6\x97\xa5", "\xe6\x9c\xac"},
      {"a\xf0\x9f\x93\xa6z", 4, 2, "a", "z"},
      // A stray byte counts as one column.
      {"a\xff", 2, 1, "a", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.limit));
    EXPECT_EQ(displayColumns(c.text), c.columns);
    EXPECT_EQ(leadingColumns(c.text, c.limit), c.leading);
    EXPECT_EQ(trailingColumns(c.text, c.limit), c.trailing);
  }
}

TEST(TextColumnsTest, EscapesWhatReordersOrBreaksALineButNotTheEmojiJoiner) {
  const TextCase cases[] = {
      {"\u061C", "\\xd8\\x9c"},                                 // Arabic letter mark
      {"a\u200Eb\u200Fc", "a\\xe2\\x80\\x8eb\\xe2\\x80\\x8fc"}, // LRM, RLM
      {"\u2028\u2029", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},       // line, paragraph separator
      {"evil\u202Egpj.exe", "evil\\xe2\\x80\\xaegpj.exe"},      // right-to-left override
      {"\u202A\u202B\u202C\u202D", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\u2066\u2067\u2068\u2069", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\u0085", "\\xc2\\x85"}, // next line, a C1 control
      // Kept: the joiner inside emoji, their presentation selector, the marks next to them.
      {"\U0001F468\u200D\U0001F469", "\U0001F468\u200D\U0001F469"},
      {"\u2764\uFE0F", "\u2764\uFE0F"},
      {"\u2069x\u206A", "\\xe2\\x81\\xa9x\u206A"}, // the list ends at U+2069
      {"\u202F\u200D\u2065", "\u202F\u200D\u2065"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapeControls(c.text), c.expected);
  }
}

// Widths checked by hand against the Unicode tables and a terminal, not against wcwidth.
TEST(TextColumnsTest, CountsColumnsAsTheCLibraryDoesWhateverTheLocale) {
  struct Case {
    const char* text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"a", 1},
      {"\u00E9", 1},                     // é, one character
      {"e\u0301", 1},                    // e and a combining acute accent
      {"a\u0300\u0301\u0302", 1},        // stacked marks
      {"\u4E2D\u6587", 4},               // CJK
      {"\uD55C", 2},                     // Hangul syllable
      {"\uFF71", 1},                     // half-width katakana
      {"\uFF21", 2},                     // full-width A
      {"\u3000", 2},                     // ideographic space
      {"\u2705", 2},                     // ✅, missing from the old table
      {"\u26A1\u2B50\u231A", 6},         // ⚡ ⭐ ⌚
      {"\U0001F680", 2},                 // 🚀
      {"\u2764", 1},                     // ❤ as text
      {"\u2764\uFE0F", 2},               // ❤️ as emoji
      {"a\uFE0F", 2},                    // any character asked to be an emoji
      {"\U0001FAE8", 2},                 // newer than the C library's tables
      {"\U0001F468\u200D\U0001F469", 4}, // joined emoji: never fewer than drawn
      {"\u200D", 0},                     // the joiner alone
      {"\U0001F1FA\U0001F1F8", 2},       // a flag from two regional indicators
      {"\u05E9\u05DC\u05D5\u05DD", 4},   // Hebrew letters
      {"\u0627\u0644\u0639", 3},         // Arabic letters
  };
  ::setlocale(LC_ALL, "C"); // the user's locale is not the one counted with
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(displayColumns(c.text), c.columns);
    EXPECT_EQ(displayColumns(c.text, WidthSource::cLibrary), c.columns);
  }
  // Without the C library's UTF-8 type, each character beyond ASCII counts 2: never less
  // than a terminal draws.
  EXPECT_EQ(displayColumns("a\u00E9\u4E2D\u2705", WidthSource::nonAsciiWide), 7u);
  EXPECT_EQ(displayColumns("e\u0301", WidthSource::nonAsciiWide), 3u);
}

TEST(TextColumnsTest, KeepsMarksWithTheirCharacterWhenCutting) {
  EXPECT_EQ(trailingColumns("ae\u0301", 1), "e\u0301");
  EXPECT_EQ(leadingColumns("e\u0301a", 1), "e\u0301");
  EXPECT_EQ(trailingColumns("x\u2764\uFE0F", 1), "");
  EXPECT_EQ(trailingColumns("x\u2764\uFE0F", 2), "\u2764\uFE0F");
  EXPECT_EQ(leadingColumns("\u2705\u2705\u2705", 5), "\u2705\u2705");
}

TEST(ProgressTextTest, WritesSizesInBinaryUnits) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {KiB, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {KiB * 1000, "1000.0 KiB"},
      // What would round to 1024.0 of a unit is shown in the next one.
      {MiB - 1, "1.0 MiB"},
      {12 * MiB + MiB / 2, "12.5 MiB"},
      {200 * MiB, "200.0 MiB"},
      {3 * GiB + GiB / 4, "3.3 GiB"},
      {5000 * GiB, "5000.0 GiB"},
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(byteSizeText(bytes), expected) << bytes;
  }
}

TEST(ProgressTextTest, WritesRatesAndShares) {
  EXPECT_EQ(rateText(0), "0 B/s");
  EXPECT_EQ(rateText(-5), "0 B/s");
  EXPECT_EQ(rateText(511.6), "512 B/s");
  EXPECT_EQ(rateText(3.2 * MiB), "3.2 MiB/s");

  const std::tuple<std::uint64_t, std::uint64_t, std::string> shares[] = {
      {0, 10, "0%"},
      {1, 3, "33%"},
      {999, 1000, "99%"},
      {UINT64_MAX - 1, UINT64_MAX, "99%"},
      {10, 10, "100%"},
      // Nothing to send is all sent.
      {0, 0, "100%"},
  };
  for (const auto& [sent, total, expected] : shares) {
    EXPECT_EQ(percentText(sent, total), expected) << sent << " of " << total;
  }
}

TEST(ProgressTextTest, FitsTheLineToTheColumns) {
  const ProgressFigures figures{12 * MiB + MiB / 2, 200 * MiB, 3.2 * MiB};
  // 37 columns.
  const std::string tail = "  12.5 MiB / 200.0 MiB  6%  3.2 MiB/s";
  struct Case {
    std::string path;
    std::size_t columns;
    std::string expected;
  };
  const Case cases[] = {
      {"assets/texture.png", 80, "assets/texture.png" + tail},
      {"assets/texture.png", 55, "assets/texture.png" + tail},
      // Too long: the path keeps its end, where the file's name is.
      {"assets/texture.png", 54, "...ts/texture.png" + tail},
      {"assets/texture.png", 48, "...ture.png" + tail},
      {"a\tb\x1b[2J.png", 80, "a\\tb\\x1b[2J.png" + tail},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe5\x9b\xb3.png", 80,
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe5\x9b\xb3.png" + tail},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe5\x9b\xb3.png", 49,
       "...\xe8\xaa\x9e/\xe5\x9b\xb3.png" + tail},
      // A wide character that would not fit whole is left out.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe5\x9b\xb3.png", 48, ".../\xe5\x9b\xb3.png" + tail},
      // Too narrow for the figures and a useful part of the path: the line is cut.
      {"assets/texture.png", 47, "assets/texture.png  12.5 MiB / 200.0 MiB  6%  3"},
      {"assets/texture.png", 45, "assets/texture.png  12.5 MiB / 200.0 MiB  6%"},
      {"  ", 1, ""},
      {"assets/texture.png", 10, "assets/tex"},
      {"assets/texture.png", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + std::to_string(c.columns));
    const auto line = progressLine(c.path, figures, c.columns);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(displayColumns(line), c.columns);
  }
}

TEST(ProgressTextTest, WritesTheRunsLineAndCutsItToTheColumns) {
  struct Case {
    std::string what;
    RunFigures figures;
    std::size_t columns;
    std::string expected;
  };
  const RunFigures running{12, 200, {3 * MiB + MiB / 2, 10 * MiB, 1.2 * MiB}};
  const Case cases[] = {
      {"under way", running, 80, "12/200 files  3.5 MiB / 10.0 MiB  35%  1.2 MiB/s"},
      {"exactly as wide as the columns", running, 48,
       "12/200 files  3.5 MiB / 10.0 MiB  35%  1.2 MiB/s"},
      {"one column short: cut at its end", running, 47,
       "12/200 files  3.5 MiB / 10.0 MiB  35%  1.2 MiB/"},
      {"a cut before spaces leaves none at the end", running, 39,
       "12/200 files  3.5 MiB / 10.0 MiB  35%"},
      {"narrower than the files", running, 5, "12/20"},
      {"no columns", running, 0, ""},
      {"nothing done yet", {0, 3, {0, 3 * KiB, 0}}, 80, "0/3 files  0 B / 3.0 KiB  0%  0 B/s"},
      {"all done",
       {200, 200, {10 * MiB, 10 * MiB, 0}},
       80,
       "200/200 files  10.0 MiB / 10.0 MiB  100%  0 B/s"},
      {"files done before their bytes count",
       {5, 5, {999, 1000, 10}},
       80,
       "5/5 files  999 B / 1000 B  99%  10 B/s"},
      {"only empty files", {1, 4, {0, 0, 0}}, 80, "1/4 files  0 B / 0 B  100%  0 B/s"},
      {"a large site",
       {9999, 10000, {40 * GiB, 41 * GiB, 95.5 * MiB}},
       80,
       "9999/10000 files  40.0 GiB / 41.0 GiB  97%  95.5 MiB/s"},
      // While the paths are still being read, there are no totals to show.
      {"without totals",
       {12, 0, {3 * MiB + MiB / 2, 0, 1.2 * MiB}, false},
       80,
       "12 files  3.5 MiB  1.2 MiB/s"},
      {"without totals, nothing done yet", {0, 0, {0, 0, 0}, false}, 80, "0 files  0 B  0 B/s"},
      {"without totals, cut to the columns",
       {12, 0, {3 * MiB + MiB / 2, 0, 1.2 * MiB}, false},
       18,
       "12 files  3.5 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto line = runProgressLine(c.figures, c.columns);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(displayColumns(line), c.columns);
  }
}

} // namespace
} // namespace dorvs
