/*
 * Checks the host[:port] of a URL and cuts the host out of it. The check returns the first problem
 * found, host before port; both host forms leave what follows them in rest, so one port test
 * serves both. The cutting checks nothing again and returns a view into the caller's text.
 */
#include "common/authority.hpp"

#include "common/whole_number.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>

namespace dorvs {
namespace {

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '-' ||
         c == '.' || c == '_';
}

bool isPort(std::string_view port) {
  const auto value = wholeNumberOf(port, 65536, 5);
  return value && *value >= 1 && *value <= 65535;
}

} // namespace

std::optional<std::string_view> authorityProblem(std::string_view authority) {
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return "has an IPv6 address without its closing \"]\"";
    }
    in6_addr address{};
    // inet_pton reads up to a terminating null, which a view does not promise, hence the copy.
    if (::inet_pton(AF_INET6, std::string(authority.substr(1, close - 1)).c_str(), &address) != 1) {
      return "has a malformed IPv6 address";
    }
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return "has text after its IPv6 address";
    }
  } else {
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (host.empty()) {
      return "has no host name";
    }
    if (!std::all_of(host.begin(), host.end(), isHostNameCharacter)) {
      return "has a host name with a character other than letters, digits, \"-\", \".\" and "
             "\"_\"";
    }
    // The colon stays in rest, so "host:" still reaches the port check, with an empty port, while
    // "host" skips it.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty() && !isPort(rest.substr(1))) {
    return "has a port that is not a number from 1 to 65535";
  }
  return std::nullopt;
}

std::string_view authorityHost(std::string_view authority) {
  if (authority.starts_with('[')) {
    // In "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1".
    return authority.substr(1, authority.find(']') - 1);
  }
  return authority.substr(0, authority.find(':'));
}

} // namespace dorvs
