/*
 * Builds the text of the progress line from plain figures, without drawing anything. progressLine
 * and runProgressLine join sizes, percentage and rate with two spaces, then fit the result to the
 * columns given. A request's path is shortened from its start before any figure is lost; a run's
 * line is simply cut at its end.
 */
#include "terminal/progress_text.hpp"

#include "terminal/text_columns.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace dorvs {
namespace {

constexpr std::string_view separator = "  ";
constexpr std::string_view ellipsis = "...";
// The fewest columns of a shortened path worth showing; below that the line is cut instead.
constexpr std::size_t shortestPathTail = 8;

// Returns tenths as "12.5".
std::string figuresText(const ProgressFigures& figures) {
  return byteSizeText(figures.sent) + " / " + byteSizeText(figures.total) + std::string(separator) +
         percentText(figures.sent, figures.total) + std::string(separator) +
         rateText(figures.bytesPerSecond);
}

// Returns the line cut to the columns, without the spaces left at its end.
std::string cutLine(const std::string& line, std::size_t columns) {
  auto cut = std::string(leadingColumns(line, columns));
  // For a line of spaces alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased.
  cut.erase(cut.find_last_not_of(' ') + 1);
  return cut;
}

} // namespace

std::string rateText(double bytesPerSecond) {
  constexpr double fastest = 1e18;
  // The cap keeps llround within the range of long long, about 9.2e18. Zero, negative and NaN
  // rates fail the comparison and give 0.
  const auto bytes =
      bytesPerSecond > 0
          ? static_cast<std::uint64_t>(std::llround(std::min(bytesPerSecond, fastest)))
          : 0;
  return byteSizeText(bytes) + "/s";
}

std::string percentText(std::uint64_t sent, std::uint64_t total) {
  // Catches a total of 0 before the division below.
  if (total == 0 || sent >= total) {
    return "100%";
  }
  // Never 100% before the last byte, however large the file.
  const auto share = static_cast<double>(sent) / static_cast<double>(total);
  // For huge files the division can round up to 1.0 with bytes still to send; min then keeps 99.
  return std::to_string(std::min(99, static_cast<int>(std::floor(share * 100)))) + "%";
}

std::string progressLine(std::string_view path, const ProgressFigures& figures,
                         std::size_t columns) {
  // Escaped before it is measured, because an escape takes more columns: a tab becomes the two
  // characters \t.
  const auto shownPath = escapeControls(path);
  const auto tail = figuresText(figures);
  const auto tailColumns = separator.size() + tail.size();
  if (displayColumns(shownPath) + tailColumns <= columns) {
    return shownPath + std::string(separator) + tail;
  }
  // With a tail of 33 columns and its separator, tailColumns is 35, so this form needs 35 + 3 + 8
  // = 46 columns. At 79 columns the path keeps its last 41.
  if (tailColumns + ellipsis.size() + shortestPathTail <= columns) {
    const auto pathColumns = columns - tailColumns - ellipsis.size();
    return std::string(ellipsis) + std::string(trailingColumns(shownPath, pathColumns)) +
           std::string(separator) + tail;
  }
  return cutLine(shownPath + std::string(separator) + tail, columns);
}

std::string runProgressLine(const RunFigures& figures, std::size_t columns) {
  if (!figures.totalsKnown) {
    return cutLine(std::to_string(figures.filesDone) + " files" + std::string(separator) +
                       byteSizeText(figures.bytes.sent) + std::string(separator) +
                       rateText(figures.bytes.bytesPerSecond),
                   columns);
  }
  const auto files =
      std::to_string(figures.filesDone) + "/" + std::to_string(figures.filesTotal) + " files";
  return cutLine(files + std::string(separator) + figuresText(figures.bytes), columns);
}

} // namespace dorvs
