// The usage text: the tool's exact output, and the column layout on tables unlike the
// tool's own.

#include "cli/cli.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace dorvs {
namespace {

std::string printedUsage(const ArgumentParser& parser) {
  std::ostringstream stream;
  LineOutput out(stream);
  printUsage(parser, out);
  return stream.str();
}

TEST(UsageTest, PrintsTheHeaderAndOneAlignedRowPerFlag) {
  EXPECT_EQ(printedUsage(buildParser()), "Usage: dorvs <flags> [arguments]\n"
                                         "-h, --help       Print this usage information.\n"
                                         "-v, --verbose    Show additional command output.\n"
                                         "    --version    Print the tool version.\n");
}

TEST(UsageTest, GivesTheSameBlockBeforeAndAfterParsing) {
  const ArgumentParser parser = buildParser();
  const std::string before = parser.usageText();
  EXPECT_THROW(parser.parseArguments({"--bogus"}), std::exception);
  parser.parseArguments({"-hv", "a"});
  EXPECT_EQ(parser.usageText(), before);
  EXPECT_EQ(parser.usageText(), before);
}

struct Layout {
  const char* what;
  std::vector<OptionSpec> options;
  std::string block;
};

const Layout layouts[] = {
    {"an empty table lays out as nothing", {}, ""},
    {"a help line after a line feed goes under the help column",
     {{"help", 'h', "Print this.\nAnd this."}, {"verbose", 'v', "More."}},
     "-h, --help       Print this.\n"
     "                 And this.\n"
     "-v, --verbose    More."},
    {"a blank help text ends its row with the long name and its spaces",
     {{"help", 'h', ""}, {"quiet", 'q', " \t "}, {"verbose", 'v', "More."}},
     "-h, --help       \n"
     "-q, --quiet      \n"
     "-v, --verbose    More."},
    {"a blank help text in the last row keeps the spaces and adds no line feed",
     {{"help", 'h', "Help."}, {"verbose", 'v', "\n  \n"}},
     "-h, --help       Help.\n"
     "-v, --verbose    "},
    {"blank lines around a help text are dropped, blank lines inside it kept",
     {{"help", 'h', "\n \nFirst.\n\nThird.\n\t\n"}, {"x", 'x', "X."}},
     "-h, --help    First.\n"
     "              \n"
     "              Third.\n"
     "-x, --x       X."},
    {"a longer long name widens the long-name column of every row",
     {{"help", 'h', "Help."}, {"follow-symbolic-links", std::nullopt, "Follow."}},
     "-h, --help                     Help.\n"
     "    --follow-symbolic-links    Follow."},
    {"with no short name at all the short-name column is empty",
     {{"all", std::nullopt, "All.\nEvery one."}, {"none", std::nullopt, "None."}},
     "--all     All.\n"
     "          Every one.\n"
     "--none    None."},
    {"help texts keep their spaces and are never wrapped",
     {{"long", 'l',
       "  A help text well beyond eighty characters that no layout may wrap or cut short.  "}},
     "-l, --long      A help text well beyond eighty characters that no layout may wrap or cut "
     "short.  "},
};

class LayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, LaysOutTheTableInColumns) {
  ArgumentParser parser;
  for (const auto& option : GetParam().options) {
    parser.defineFlag(option.longName, option.shortName, option.helpText);
  }
  EXPECT_EQ(parser.usageText(), GetParam().block) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(UnusualTables, LayoutTest, testing::ValuesIn(layouts));

} // namespace
} // namespace dorvs
