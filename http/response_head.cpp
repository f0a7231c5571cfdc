/*
 * Reads the head of an HTTP response one line at a time: its status, its fields and its end.
 */
#include "http/response_head.hpp"

#include "common/ascii.hpp"

namespace dorvs {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

// Reads digits after the first blank and stops at anything else. The check against 999 admits at
// most four digits, so a long run of them cannot overflow the int.
int statusOfLine(std::string_view line) {
  const auto space = line.find(' ');
  int status = 0;
  for (auto i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9' || status > 999) {
      break;
    }
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool isHeadEnd(std::string_view line) {
  return trimmed(line).empty();
}

void addHeader(Headers& headers, std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  // Lower case makes repeated names meet in one entry: "A: x" then "a: y" gives "x,y".
  auto name = asciiLowerCase(line.substr(0, colon));
  auto value = std::string(trimmed(line.substr(colon + 1)));
  auto [entry, inserted] = headers.try_emplace(std::move(name), value);
  if (!inserted) {
    entry->second = entry->first == "content-type" ? value : entry->second + "," + value;
  }
}

} // namespace dorvs
