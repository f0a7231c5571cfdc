#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace dorvs {

// Returns whether c is one of the ASCII digits 0 to 9.
constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a whole number written in ASCII digits only, leading zeros allowed, as headers,
// ports and settings write them. Returns its value, or ceiling when the value is larger (a
// caller that refuses large values passes its largest plus one); none when digits is empty,
// holds anything but digits, or has more than mostDigits of them.
std::optional<std::uint64_t>
wholeNumberOf(std::string_view digits,
              std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max(),
              std::size_t mostDigits = std::numeric_limits<std::size_t>::max());

} // namespace dorvs
