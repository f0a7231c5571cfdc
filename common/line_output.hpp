#pragma once

#include <iosfwd>
#include <string_view>

namespace dorvs {

// Writes whole lines to a stream, each out before the next step of the run begins.
class LineOutput {
public:
  explicit LineOutput(std::ostream& stream) : stream_(stream) {}

  // Writes the text and a line feed, and flushes both.
  void line(std::string_view text);

private:
  std::ostream& stream_;
};

} // namespace dorvs
