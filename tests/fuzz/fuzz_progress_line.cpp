// Draws the progress line for a fuzzed file name, figures and terminal width: whatever the
// name holds, the line must carry no control character (nothing that moves the cursor or
// starts an escape sequence) and must fit the width.
#include "terminal/progress_text.hpp"
#include "terminal/text_columns.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "progress line fault: %s\n", what);
    std::abort();
  }
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool holdsControls(std::string_view text) {
  for (const char c : text) {
    if (isControl(static_cast<unsigned char>(c))) {
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t figureBytes = 2 * sizeof(std::uint64_t) + 2;
  if (size < figureBytes) {
    return 0;
  }
  dorvs::ProgressFigures figures;
  std::memcpy(&figures.sent, data, sizeof figures.sent);
  std::memcpy(&figures.total, data + sizeof figures.sent, sizeof figures.total);
  figures.bytesPerSecond = static_cast<double>(figures.sent % (1ull << 40));
  const std::size_t columns = 1 + (data[16] | (data[17] << 8)) % 400;
  const std::string_view path(reinterpret_cast<const char*>(data) + figureBytes,
                              size - figureBytes);

  const auto escaped = dorvs::escapeControls(path);
  check(!holdsControls(escaped), "a control character survived escaping");

  const auto line = dorvs::progressLine(path, figures, columns);
  check(!holdsControls(line), "a control character on the line");
  check(dorvs::displayColumns(line) <= columns, "the line is wider than the terminal");
  return 0;
}
