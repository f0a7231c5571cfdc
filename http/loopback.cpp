#include "http/loopback.hpp"

#include "common/ascii.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace dorvs {
namespace {

bool isLoopbackIpv4(in_addr address) {
  const auto value = ntohl(address.s_addr);
  // A connection to 0.0.0.0 reaches this machine on Linux, as one to 127.0.0.1 does.
  return (value >> 24) == 127 || value == 0;
}

bool isLoopbackIpv6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) {
    return true;
  }
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr mapped{};
    static_assert(sizeof mapped == 4);
    const auto* bytes = address.s6_addr + 12;
    mapped.s_addr = htonl(static_cast<std::uint32_t>(bytes[0]) << 24 |
                          static_cast<std::uint32_t>(bytes[1]) << 16 |
                          static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3]);
    return isLoopbackIpv4(mapped);
  }
  return false;
}

bool isNumericCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// inet_aton also takes text after a blank; a host name never holds one, but a host is only
// read as a number when all of it is one.
bool isNumericIpv4(const std::string& host, in_addr& address) {
  for (const char c : host) {
    if (!isNumericCharacter(c)) {
      return false;
    }
  }
  return ::inet_aton(host.c_str(), &address) != 0;
}

} // namespace

Loopback loopbackOf(const std::string& host) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return isLoopbackIpv6(v6) ? Loopback::certain : Loopback::no;
  }
  in_addr v4{};
  if (isNumericIpv4(host, v4)) {
    return isLoopbackIpv4(v4) ? Loopback::certain : Loopback::no;
  }
  auto name = asciiLowerCase(host);
  const bool trailingDot = name.ends_with('.');
  if (trailingDot) {
    name.pop_back();
  }
  const bool reserved = name == "localhost" || (name.ends_with(".localhost") && name.size() > 10 &&
                                                !name.ends_with("..localhost"));
  if (!reserved) {
    return Loopback::no;
  }
  return trailingDot ? Loopback::byResolver : Loopback::certain;
}

} // namespace dorvs
