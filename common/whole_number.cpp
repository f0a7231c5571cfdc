#include "common/whole_number.hpp"

namespace dorvs {

std::optional<std::uint64_t> wholeNumberOf(std::string_view digits, std::uint64_t ceiling,
                                           std::size_t mostDigits) {
  if (digits.empty() || digits.size() > mostDigits) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!isAsciiDigit(c)) {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Past the ceiling the value stays there, and the digits that follow are only checked.
    value = ceiling < digit || value > (ceiling - digit) / 10 ? ceiling : value * 10 + digit;
  }
  return value;
}

} // namespace dorvs
