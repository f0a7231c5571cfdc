#pragma once

// What no printed line may show: the API key and the proxies' credentials, wherever a text
// from outside the tool (a service's message, a gateway's page) or a setting carries them.

#include "common/environment.hpp"
#include "common/line_output.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

// Returns the secrets of the settings: DORVS_API_KEY, and the user name and password of each
// proxy variable, each as written and percent-decoded. None is empty.
std::vector<std::string> secretsOf(const Environment& environment);

// Returns text with each occurrence of each secret replaced by "***", the longest first.
std::string redacted(std::string_view text, const std::vector<std::string>& secrets);

// Returns a filter that masks the secrets in a line, then hands it to next (when given).
LineFilter redactingFilter(std::vector<std::string> secrets, LineFilter next);

// Returns a URL that cannot be read as one, shown as its scheme, "//" and "***" in place of
// its authority: everything after "//" to the next "/" past its last "@", or to the end.
std::string maskedAuthority(std::string_view url);

} // namespace dorvs
