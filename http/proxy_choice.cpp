/*
 * Decides whether a request goes through a proxy, and turns the chosen proxy URL into a route with
 * its credentials held apart. chooseProxy rules out loopback hosts first, then hosts on the
 * no-proxy list, and only then looks for a proxy variable, so a malformed proxy URL raises an
 * error only when it would be used. Reading a URL and masking it both cut it with partsOf, so they
 * agree on where the user part ends.
 */
#include "http/proxy_choice.hpp"

#include "common/ascii.hpp"
#include "common/authority.hpp"
#include "common/hex.hpp"
#include "common/secrets.hpp"
#include "common/settings_error.hpp"
#include "common/whole_number.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <initializer_list>
#include <netinet/in.h>

namespace dorvs {
namespace {

constexpr std::array<std::string_view, 6> proxySchemes = {"http",    "https",  "socks4",
                                                          "socks4a", "socks5", "socks5h"};
constexpr std::string_view proxyShape =
    "give it as http://host:port, with user:password@ before the host if the proxy asks for them";

bool isSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '+' ||
         c == '-' || c == '.';
}

// A proxy URL cut into its parts: the scheme (absent when the URL has none, which libcurl
// reads as http), the user part (everything up to the last "@"), and the rest.
struct ProxyUrlParts {
  // The views point into the text given to partsOf, which must outlive them.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> userPart;
  std::string_view afterUser;
};

// The user part is cut off first, at the last "@": a password may hold "#", "/", "?" or "@"
// that would otherwise be taken for the end of the host.
ProxyUrlParts partsOf(std::string_view url) {
  ProxyUrlParts parts;
  auto rest = url;
  const auto schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                  isSchemeCharacter)) {
    parts.scheme = url.substr(0, schemeEnd);
    rest = url.substr(schemeEnd + 3);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    parts.userPart = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  parts.afterUser = rest;
  return parts;
}

// The problem is a verb phrase, since it follows "which" in the message.
[[noreturn]] void refuseProxy(std::string_view variable, std::string_view url,
                              std::string_view problem) {
  throw SettingsError(std::string(variable) + " holds the proxy URL " + maskedAuthority(url) +
                      ", which " + std::string(problem) + "; " + std::string(proxyShape));
}

// Reads a proxy URL the way the run will use it, or throws SettingsError.
ProxyRoute routeOf(std::string_view variable, std::string_view url) {
  const auto parts = partsOf(url);
  const auto scheme = asciiLowerCase(parts.scheme.value_or("http"));
  if (std::find(proxySchemes.begin(), proxySchemes.end(), scheme) == proxySchemes.end()) {
    refuseProxy(variable, url,
                "names a scheme other than http, https, socks4, socks4a, socks5 and socks5h");
  }
  // libcurl takes no path, query or fragment from a proxy URL: they are left out.
  const auto authority = parts.afterUser.substr(0, parts.afterUser.find_first_of("/?#"));
  if (const auto problem = authorityProblem(authority)) {
    refuseProxy(variable, url, *problem);
  }
  ProxyRoute route;
  route.url = scheme + "://" + std::string(authority);
  route.name = std::string(authority);
  route.variable = std::string(variable);
  if (parts.userPart) {
    // The first colon divides, so a:b:c gives user a and password b:c. Dividing comes before
    // decoding, so a colon written as %3A stays within its part. With no colon, the whole part is
    // the user and the password is left unset.
    const auto colon = parts.userPart->find(':');
    route.user = percentDecoded(parts.userPart->substr(0, colon));
    if (colon != std::string_view::npos) {
      route.password = percentDecoded(parts.userPart->substr(colon + 1));
    }
  }
  return route;
}

struct SetVariable {
  std::string name;
  std::string value;
};

// Returns the first of the variables that is set and not empty.
std::optional<SetVariable> firstSet(const Environment& environment,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = environment(name);
    // A variable set to nothing does not end the search: with https_proxy empty, ALL_PROXY can
    // still be chosen.
    if (value && !value->empty()) {
      return SetVariable{name, std::move(*value)};
    }
  }
  return std::nullopt;
}

std::string withoutTrailingDot(std::string text) {
  if (text.ends_with('.')) {
    text.pop_back();
  }
  return text;
}

// An IP address in network order, with its family.
struct Address {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

// inet_pton takes only full dotted IPv4, so a short form such as 127.1 gives nothing here and is
// compared as a name.
std::optional<Address> addressOf(const std::string& text) {
  Address address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    address.size = 4;
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    address.size = 16;
    return address;
  }
  return std::nullopt;
}

// Returns whether the address lies in entry, an address or address/bits.
bool addressMatches(const Address& host, std::string_view entry) {
  const auto slash = entry.find('/');
  const auto network = addressOf(std::string(entry.substr(0, slash)));
  // An entry that is a name, or an address of the other family, cannot match an address.
  if (!network || network->family != host.family) {
    return false;
  }
  // Without a prefix length all 32 or 128 bits must agree.
  std::size_t bits = host.size * 8;
  if (slash != std::string_view::npos) {
    const auto prefix = wholeNumberOf(entry.substr(slash + 1), bits, 3);
    if (!prefix) {
      return false;
    }
    bits = static_cast<std::size_t>(*prefix);
  }
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((host.bytes[bit / 8] & mask) != (network->bytes[bit / 8] & mask)) {
      return false;
    }
  }
  return true;
}

// The host must come in lower case and without its trailing dot, as noProxyListsHost passes it.
bool entryMatches(std::string_view entry, const std::string& host) {
  if (entry == "*") {
    return true;
  }
  // Whatever follows the closing bracket is dropped: [::1]:8080 is read as ::1.
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    entry = entry.substr(1, close == std::string_view::npos ? entry.size() - 1 : close - 1);
  }
  // An address is never compared by its ending, or the entry .0.0.1 would match 10.0.0.1.
  if (const auto address = addressOf(host)) {
    return addressMatches(*address, entry);
  }
  while (entry.starts_with('.')) {
    entry.remove_prefix(1);
  }
  // Both example.com and .example.com match example.com and api.example.com, but not
  // myexample.com, because the ending is compared with its dot. An entry of dots alone leaves no
  // name and matches nothing.
  const auto name = withoutTrailingDot(asciiLowerCase(entry));
  return !name.empty() && (host == name || host.ends_with("." + name));
}

} // namespace

std::string withoutUserPart(std::string_view url) {
  const auto parts = partsOf(url);
  if (!parts.userPart) {
    return std::string(url);
  }
  std::string shown;
  if (parts.scheme) {
    shown = std::string(*parts.scheme) + "://";
  }
  return shown + "***@" + std::string(parts.afterUser);
}

bool noProxyListsHost(std::string_view list, const std::string& host) {
  const auto name = withoutTrailingDot(asciiLowerCase(host));
  while (!list.empty()) {
    // Neighbouring separators, as in "a.com, b.com", yield an empty entry, which is skipped. The
    // last entry must empty the list explicitly, since npos + 1 wraps to 0 and would start it
    // over.
    const auto end = list.find_first_of(", \t");
    const auto entry = list.substr(0, end);
    if (!entry.empty() && entryMatches(entry, name)) {
      return true;
    }
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return false;
}

std::optional<ProxyRoute> chooseProxy(const Environment& environment, std::string_view scheme,
                                      const std::string& host, Loopback loopback) {
  if (loopback != Loopback::no) {
    return std::nullopt;
  }
  // The two spellings are not merged: once no_proxy holds something, NO_PROXY is not read.
  if (const auto noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"});
      noProxy && noProxyListsHost(noProxy->value, host)) {
    return std::nullopt;
  }
  // HTTP_PROXY is left out for http because under CGI that name carries a request's Proxy header;
  // libcurl ignores it too. Any scheme but exactly "http" takes the https list.
  const auto proxy =
      scheme == "http"
          ? firstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"})
          : firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy) {
    return std::nullopt;
  }
  return routeOf(proxy->name, proxy->value);
}

} // namespace dorvs
