#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorvs {

// Turns a line into what is written; on a terminal, bin/ hands in one that escapes control
// characters, so that no text from outside the tool can move the cursor or retitle a window.
using LineFilter = std::function<std::string(std::string_view line)>;

// Takes a line for the error stream, such as the notice of a new try.
using NoticeSink = std::function<void(const std::string& line)>;

// Writing to an output failed: a full disk, a closed pipe with SIGPIPE ignored. Its what()
// is "cannot write to {output}: {reason}".
class OutputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Writes whole lines to a stream, each out before the next step of the run begins.
class LineOutput {
public:
  // Writes to stream, named as "standard output" in the error of a failed write.
  explicit LineOutput(std::ostream& stream, LineFilter filter = {},
                      std::string name = "standard output")
      : stream_(stream), filter_(std::move(filter)), name_(std::move(name)) {}

  // Writes the text, passed through the filter, and a line feed, and flushes both. Throws
  // OutputError with the system's reason when the stream does not take them.
  void line(std::string_view text);

private:
  std::ostream& stream_;
  LineFilter filter_;
  std::string name_;
};

} // namespace dorvs
