#pragma once

// The text of the progress line, from figures handed in.

#include "common/byte_size.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvs {

// The figures of one request shown on its progress line.
struct ProgressFigures {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  double bytesPerSecond = 0;
};

// The figures of a run with several requests in flight, shown on its progress line.
struct RunFigures {
  std::uint64_t filesDone = 0;
  std::uint64_t filesTotal = 0;
  ProgressFigures bytes;
  bool totalsKnown = true; // without them, the line shows what is done alone
};

// Returns a rate in the units of byteSizeText, per second ("3.2 MiB/s").
std::string rateText(double bytesPerSecond);

// Returns the share sent in whole percent, rounded down ("42%"); nothing to send is 100%.
std::string percentText(std::uint64_t sent, std::uint64_t total);

// Returns the line for a file's request, at most the columns wide: the path with its
// control characters escaped, then the figures ("a.png  1.5 MiB / 3.0 MiB  50%  1.0 MiB/s").
// A path too long loses its start ("..."); when even the figures do not fit, the line is cut.
std::string progressLine(std::string_view path, const ProgressFigures& figures,
                         std::size_t columns);

// Returns the line for a run with several requests in flight, at most the columns wide: the
// files done out of the total, then the figures over all files ("12/200 files  3.4 MiB /
// 10.0 MiB  34%  1.2 MiB/s"), or, while the totals are not known, the files and bytes done
// and the rate alone ("12 files  3.4 MiB  1.2 MiB/s"). When it does not fit, the line is cut.
std::string runProgressLine(const RunFigures& figures, std::size_t columns);

} // namespace dorvs
