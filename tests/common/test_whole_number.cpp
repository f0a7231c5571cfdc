#include "common/whole_number.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string_view>

namespace dorvs {
namespace {

constexpr auto most = std::numeric_limits<std::uint64_t>::max();
constexpr auto anyLength = std::numeric_limits<std::size_t>::max();

TEST(WholeNumberTest, ReadsDigitsOnlyUpToTheirCeilingAndLength) {
  const struct {
    std::string_view digits;
    std::uint64_t ceiling;
    std::size_t mostDigits;
    std::optional<std::uint64_t> expected;
  } examples[] = {
      {"0", most, anyLength, 0},
      {"007", most, anyLength, 7},
      {"65535", 65536, 5, 65535},
      {"65536", 65536, 5, 65536},         // a port one past its largest reads as the ceiling
      {"99999", 65536, 5, 65536},         // and so does any larger one
      {"065535", 65536, 5, std::nullopt}, // six digits for a port of at most five
      {"0032", 32, 3, std::nullopt},      // an address prefix of four digits
      {"129", 32, 3, 32},                 // a prefix longer than the address is all of it
      {"61", 60, anyLength, 60},          // a Retry-After past the longest wait
      {"000000000000000000000000000059", 60, anyLength, 59},
      {"123456789012345678901234567890", 60, anyLength, 60},
      {"9223372036854775807", 9223372036854775808u, anyLength, 9223372036854775807u},
      {"9223372036854775808", 9223372036854775808u, anyLength, 9223372036854775808u},
      {"18446744073709551615", most, anyLength, most},
      {"18446744073709551616", most, anyLength, most},
      {"9999999999999999999", most, 19, 9999999999999999999u}, // a Content-Length's longest
      {"00000000000000000001", most, 19, std::nullopt},
      {"5", 3, anyLength, 3}, // a ceiling below the first digit
      {"0", 0, anyLength, 0},
      {"", most, anyLength, std::nullopt},
      {" 1", most, anyLength, std::nullopt},
      {"1 ", most, anyLength, std::nullopt},
      {"+1", most, anyLength, std::nullopt},
      {"-1", most, anyLength, std::nullopt},
      {"1.0", most, anyLength, std::nullopt},
      {"0x10", most, anyLength, std::nullopt},
      {"1e3", most, anyLength, std::nullopt},
      {"99999999999999999999x", 60, anyLength, std::nullopt}, // checked past the ceiling too
      {"\xd9\xa1", most, anyLength, std::nullopt},            // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& example : examples) {
    EXPECT_EQ(wholeNumberOf(example.digits, example.ceiling, example.mostDigits), example.expected)
        << '"' << example.digits << "\" up to " << example.ceiling;
  }
  EXPECT_EQ(wholeNumberOf("18446744073709551615"), most);
}

} // namespace
} // namespace dorvs
