#pragma once

#include <optional>
#include <string_view>

namespace dorvs {

// Returns what is wrong with the host[:port] of a URL, as the end of a sentence about the
// URL ("has no host name"); none when it is well-formed. The host is a name of letters,
// digits, "-", "." and "_", or an IPv6 address in brackets; the port a number from 1 to
// 65535 of at most five digits.
std::optional<std::string_view> authorityProblem(std::string_view authority);

// Returns the host of a well-formed host[:port], without brackets for an IPv6 address.
std::string_view authorityHost(std::string_view authority);

} // namespace dorvs
