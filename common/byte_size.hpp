#pragma once

#include <cstdint>
#include <string>

namespace dorvs {

// Returns a size in binary units: whole bytes below 1 KiB ("512 B"), else KiB, MiB or GiB
// with one decimal ("12.5 MiB"), rounded to the nearest tenth.
std::string byteSizeText(std::uint64_t bytes);

} // namespace dorvs
