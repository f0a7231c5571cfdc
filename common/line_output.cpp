#include "common/line_output.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace dorvs {

void LineOutput::line(std::string_view text) {
  errno = 0;
  if (filter_) {
    stream_ << filter_(text) << '\n';
  } else {
    stream_ << text << '\n';
  }
  stream_.flush();
  if (!stream_) {
    // The stream keeps no reason of its own; the system's is in errno right after the write.
    const int reason = errno != 0 ? errno : EIO;
    throw OutputError("cannot write to " + name_ + ": " + std::strerror(reason));
  }
}

} // namespace dorvs
