#include "cli/usage_layout.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace dorvs {
namespace {

constexpr std::size_t columnCount = 3;
constexpr std::size_t helpColumn = 2;
constexpr std::size_t longNameGutter = 4;

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

std::string shortNameCell(const OptionSpec& option) {
  if (!option.shortName) {
    return {};
  }
  std::string cell = "-";
  cell += *option.shortName;
  return cell + ", ";
}

std::string longNameCell(const OptionSpec& option) {
  return "--" + option.longName;
}

// Splits at each line feed and drops blank lines at the start and at the end.
std::vector<std::string_view> cellLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  const auto first = std::find_if_not(lines.begin(), lines.end(), isBlank);
  const auto last = std::find_if_not(lines.rbegin(), std::make_reverse_iterator(first), isBlank);
  return {first, last.base()};
}

// Writes cell texts into columns; owes the line break after a help piece until the next
// piece, so the block never ends with one.
class ColumnWriter {
public:
  explicit ColumnWriter(std::array<std::size_t, helpColumn> widths) : widths_(widths) {}

  void writeCell(std::string_view text, std::size_t column) {
    for (const std::string_view line : cellLines(text)) {
      writePiece(line, column);
    }
  }

  std::string take() && { return std::move(output_); }

private:
  void writePiece(std::string_view line, std::size_t column) {
    output_.append(pendingBreaks_, '\n');
    pendingBreaks_ = 0;
    while (cursor_ != column) {
      if (cursor_ == helpColumn) {
        output_ += '\n';
      } else {
        output_.append(widths_[cursor_], ' ');
      }
      advance();
    }
    output_ += line;
    if (column != helpColumn) {
      output_.append(widths_[column] - std::min(widths_[column], line.size()), ' ');
    } else {
      pendingBreaks_ = 1;
    }
    advance();
  }

  void advance() { cursor_ = (cursor_ + 1) % columnCount; }

  std::array<std::size_t, helpColumn> widths_;
  std::string output_;
  std::size_t cursor_ = 0;
  std::size_t pendingBreaks_ = 0;
};

// Names are ASCII (defineFlag sees to it), so a name cell has as many characters as bytes.
std::array<std::size_t, helpColumn> columnWidths(const std::vector<OptionSpec>& options) {
  std::size_t shortWidth = 0;
  std::size_t longWidth = 0;
  for (const auto& option : options) {
    shortWidth = std::max(shortWidth, shortNameCell(option).size());
    longWidth = std::max(longWidth, longNameCell(option).size());
  }
  return {shortWidth, longWidth + longNameGutter};
}

} // namespace

std::string layOutOptions(const std::vector<OptionSpec>& options) {
  ColumnWriter writer(columnWidths(options));
  for (const auto& option : options) {
    writer.writeCell(shortNameCell(option), 0);
    writer.writeCell(longNameCell(option), 1);
    writer.writeCell(option.helpText, helpColumn);
  }
  return std::move(writer).take();
}

} // namespace dorvs
