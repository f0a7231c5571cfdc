/*
 * Turns a byte count into text by counting in whole tenths of a unit, moving to the next unit
 * while the figure is too large.
 */
#include "common/byte_size.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace dorvs {
namespace {

std::string decimalText(std::uint64_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

} // namespace

std::string byteSizeText(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 3> units = {"KiB", "MiB", "GiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  std::uint64_t unitBytes = 1024;
  for (std::size_t index = 0;; ++index, unitBytes *= 1024) {
    // Whole units and remainder are scaled apart, so that bytes * 10 cannot overflow. 1536 gives
    // 10 + 5632 / 1024 = 15, "1.5 KiB".
    const auto tenths =
        bytes / unitBytes * 10 + ((bytes % unitBytes) * 10 + unitBytes / 2) / unitBytes;
    // "1024.0 KiB" reads better as "1.0 MiB"; GiB is the largest unit.
    if (tenths < 10240 || index + 1 == units.size()) {
      return decimalText(tenths) + " " + std::string(units[index]);
    }
  }
}

} // namespace dorvs
