// The tool's parser over command lines that parse, and over malformed ones with the exact
// message each must raise.

#include "cli/cli.hpp"
#include "common/format_error.hpp"

#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using Texts = std::vector<std::string>;

struct AcceptedLine {
  Texts arguments;
  std::set<std::string> given;
  Texts positionals;
};

const AcceptedLine acceptedLines[] = {
    {{}, {}, {}},
    {{"a.txt", "-v", "b.txt"}, {"verbose"}, {"a.txt", "b.txt"}},
    {{"-hv"}, {"help", "verbose"}, {}},
    {{"-vh"}, {"help", "verbose"}, {}},
    {{"-hh"}, {"help"}, {}},
    {{"-h", "--help"}, {"help"}, {}},
    {{"-v", "--verbose", "-vv"}, {"verbose"}, {}},
    {{"--version", "x", "--verbose"}, {"version", "verbose"}, {"x"}},
    // The first "--" ends the options; everything after it, a later "--" too, is positional.
    {{"a", "--", "-h", "--", "b"}, {}, {"a", "-h", "--", "b"}},
    {{"--"}, {}, {}},
    // Arguments of no option shape are positionals, never errors.
    {{"-", ""}, {}, {"-", ""}},
    {{"-.txt", "-_"}, {}, {"-.txt", "-_"}},
    {{"--foo.txt", "--a b", "--help=a\nb"}, {}, {"--foo.txt", "--a b", "--help=a\nb"}},
    {{"--a.b", "--help=\r"}, {}, {"--a.b", "--help=\r"}},
    // A line break after the run of a short group makes the argument a positional, even
    // when the run holds no short name.
    {{"-h\n", "-x\n", "-hx\r", "-v=1\n"}, {}, {"-h\n", "-x\n", "-hx\r", "-v=1\n"}},
    // Only ASCII letters and digits name short flags; other bytes make positionals.
    {{"-\xc3\xa9", "--h\xc3\xa9lp"}, {}, {"-\xc3\xa9", "--h\xc3\xa9lp"}},
    {{"file", "--help", "other"}, {"help"}, {"file", "other"}},
};

class AcceptedLineTest : public testing::TestWithParam<AcceptedLine> {};

TEST_P(AcceptedLineTest, GivesTheOptionsAndPositionalsAndKeepsTheWholeList) {
  const AcceptedLine& line = GetParam();
  const ParsedArguments parsed = buildParser().parseArguments(line.arguments);
  for (const std::string name : {"help", "verbose", "version"}) {
    EXPECT_EQ(parsed.wasGiven(name), line.given.contains(name)) << name;
  }
  EXPECT_EQ(parsed.positionals(), line.positionals);
  EXPECT_EQ(parsed.arguments(), line.arguments);
}

INSTANTIATE_TEST_SUITE_P(ToolParser, AcceptedLineTest, testing::ValuesIn(acceptedLines));

struct MalformedLine {
  Texts arguments;
  std::string message;
};

const MalformedLine malformedLines[] = {
    // A lone short flag that is no short name.
    {{"-x"}, R"(Could not find an option or flag "-x".)"},
    {{"-1"}, R"(Could not find an option or flag "-1".)"},
    {{"-V"}, R"(Could not find an option or flag "-V".)"},
    // A group with a character that is no short name, first or later in the run.
    {{"-hx"}, R"(Could not find an option with short name "-x".)"},
    {{"-xh"}, R"(Could not find an option with short name "-x".)"},
    {{"-h1"}, R"(Could not find an option with short name "-1".)"},
    {{"-hvx"}, R"(Could not find an option with short name "-x".)"},
    {{"-x.txt"}, R"(Could not find an option with short name "-x".)"},
    // A known first short name with a tail after the run: the value is the rest of the run
    // and the tail, and the rest of the run is not looked up.
    {{"-h=1"}, R"(Option "-h" is a flag and cannot handle value "=1".)"},
    {{"-hv=1"}, R"(Option "-h" is a flag and cannot handle value "v=1".)"},
    {{"-hx=1"}, R"(Option "-h" is a flag and cannot handle value "x=1".)"},
    {{"-h-v"}, R"(Option "-h" is a flag and cannot handle value "-v".)"},
    {{"-v.txt"}, R"(Option "-v" is a flag and cannot handle value ".txt".)"},
    {{"-h\xc3\xa9"}, "Option \"-h\" is a flag and cannot handle value \"\xc3\xa9\"."},
    {{"-h a"}, R"(Option "-h" is a flag and cannot handle value " a".)"},
    // A long flag given a value, even an empty one.
    {{"--help=1"}, R"(Flag option "help" should not be given a value.)"},
    {{"--help="}, R"(Flag option "help" should not be given a value.)"},
    {{"--version=a=b"}, R"(Flag option "version" should not be given a value.)"},
    // A negated flag, with or without a value.
    {{"--no-help"}, R"(Cannot negate option "no-help".)"},
    {{"--no-verbose"}, R"(Cannot negate option "no-verbose".)"},
    {{"--no-version"}, R"(Cannot negate option "no-version".)"},
    {{"--no-help=1"}, R"(Cannot negate option "no-help".)"},
    // Any other long name made of name characters, the empty name included.
    {{"--no-foo"}, R"(Could not find an option named "no-foo".)"},
    {{"--no-"}, R"(Could not find an option named "no-".)"},
    {{"--hel"}, R"(Could not find an option named "hel".)"},
    {{"--Help"}, R"(Could not find an option named "Help".)"},
    {{"--foo=1"}, R"(Could not find an option named "foo".)"},
    {{"--bogus"}, R"(Could not find an option named "bogus".)"},
    {{"--=x"}, R"(Could not find an option named "".)"},
    {{"---"}, R"(Could not find an option named "-".)"},
    {{"--h"}, R"(Could not find an option named "h".)"},
    // Parsing stops at the first malformed argument; later ones are never examined.
    {{"-x", "--help"}, R"(Could not find an option or flag "-x".)"},
    {{"a.txt", "--bogus", "-x"}, R"(Could not find an option named "bogus".)"},
    {{"--help", "--bogus"}, R"(Could not find an option named "bogus".)"},
};

class MalformedLineTest : public testing::TestWithParam<MalformedLine> {};

TEST_P(MalformedLineTest, RaisesFormatErrorWithTheExactMessage) {
  const MalformedLine& line = GetParam();
  try {
    buildParser().parseArguments(line.arguments);
    FAIL() << "no FormatError for " << testing::PrintToString(line.arguments);
  } catch (const FormatError& error) {
    EXPECT_EQ(std::string(error.what()), line.message);
  }
}

INSTANTIATE_TEST_SUITE_P(ToolParser, MalformedLineTest, testing::ValuesIn(malformedLines));

TEST(ParsedArgumentsTest, WasGivenRefusesANameOutsideTheTable) {
  const ParsedArguments parsed = buildParser().parseArguments({"-h"});
  for (const std::string name : {"h", "Help", "no-help", "", "bogus"}) {
    try {
      parsed.wasGiven(name);
      FAIL() << "no invalid_argument for " << name;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Could not find an option named \"" + name + "\".");
    }
  }
}

TEST(ParsedArgumentsTest, HoldsCopiesThatLaterChangesToTheListDoNotReach) {
  Texts arguments = {"a.txt", "-v"};
  const ArgumentParser parser = buildParser();
  const ParsedArguments parsed = parser.parseArguments(arguments);
  arguments[0] = "changed";
  arguments.push_back("--help");
  EXPECT_EQ(parsed.positionals(), Texts{"a.txt"});
  EXPECT_EQ(parsed.arguments(), (Texts{"a.txt", "-v"}));
  EXPECT_FALSE(parsed.wasGiven("help"));
}

TEST(ArgumentParserTest, ParsesEachListAfreshWithTheSameParser) {
  const ArgumentParser parser = buildParser();
  EXPECT_THROW(parser.parseArguments({"-v", "--bogus"}), FormatError);
  const ParsedArguments first = parser.parseArguments({"-v", "a"});
  const ParsedArguments second = parser.parseArguments({"b"});
  EXPECT_TRUE(first.wasGiven("verbose"));
  EXPECT_FALSE(second.wasGiven("verbose"));
  EXPECT_EQ(second.positionals(), Texts{"b"});
}

TEST(ArgumentParserTest, RecognisesTheFlagsOfItsOwnTable) {
  ArgumentParser parser;
  parser.defineFlag("dry_run", '1', "Sends nothing.");
  parser.defineFlag("all", std::nullopt, "Takes all.");
  const ParsedArguments parsed = parser.parseArguments({"-1", "--all"});
  EXPECT_TRUE(parsed.wasGiven("dry_run"));
  EXPECT_TRUE(parsed.wasGiven("all"));
  EXPECT_THROW(parsed.wasGiven("help"), std::invalid_argument);
  EXPECT_THROW(parser.parseArguments({"-h"}), FormatError);
}

TEST(ArgumentParserTest, RefusesAFlagThatCouldNeverBeTypedOrIsDefinedTwice) {
  ArgumentParser parser;
  parser.defineFlag("help", 'h', "Help.");
  EXPECT_THROW(parser.defineFlag("help", std::nullopt, ""), std::invalid_argument);
  EXPECT_THROW(parser.defineFlag("other", 'h', ""), std::invalid_argument);
  EXPECT_THROW(parser.defineFlag("", std::nullopt, ""), std::invalid_argument);
  EXPECT_THROW(parser.defineFlag("dry run", std::nullopt, ""), std::invalid_argument);
  EXPECT_THROW(parser.defineFlag("output=x", std::nullopt, ""), std::invalid_argument);
  EXPECT_THROW(parser.defineFlag("other", '-', ""), std::invalid_argument);
  EXPECT_EQ(parser.options().size(), 1U);
}

} // namespace
} // namespace dorvs
