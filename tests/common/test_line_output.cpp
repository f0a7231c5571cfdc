#include "common/line_output.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>

namespace dorvs {
namespace {

TEST(LineOutputTest, PassesEachLineThroughItsFilterAndNothingElse) {
  std::ostringstream plain;
  LineOutput(plain).line("a\x1b[2Jb");
  EXPECT_EQ(plain.str(), "a\x1b[2Jb\n");

  std::ostringstream filtered;
  LineOutput out(filtered, [](std::string_view line) {
    std::string shown = "<";
    shown.append(line);
    shown += '>';
    return shown;
  });
  out.line("one");
  out.line("");
  EXPECT_EQ(filtered.str(), "<one>\n<>\n"); // the line feed is the sink's own
}

TEST(LineOutputTest, AStreamThatTakesNothingIsAnOutputErrorNamingIt) {
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  try {
    LineOutput(broken, {}, "the error stream").line("lost");
    ADD_FAILURE() << "a lost line went unnoticed";
  } catch (const OutputError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("cannot write to the error stream: "))
        << error.what();
  }
}

} // namespace
} // namespace dorvs
