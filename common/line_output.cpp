#include "common/line_output.hpp"

#include <ostream>

namespace dorvs {

void LineOutput::line(std::string_view text) {
  stream_ << text << '\n';
  stream_.flush();
}

} // namespace dorvs
