#pragma once

#include "common/environment.hpp"

#include <map>
#include <string>

namespace dorvs::testing {

// Returns an environment that holds exactly the variables given.
Environment environmentOf(std::map<std::string, std::string> variables);

} // namespace dorvs::testing
