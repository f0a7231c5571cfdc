#pragma once

#include "cli/cli.hpp"

#include <string>
#include <vector>

namespace dorvs {

// Lays out the option table in three aligned columns: "-s, ", "--long" and the help text.
// Column widths come from the whole table; a help text's further lines start under the
// help column; blank leading and trailing lines of a cell are dropped. The block has no
// line break after its last row.
std::string layOutOptions(const std::vector<OptionSpec>& options);

} // namespace dorvs
