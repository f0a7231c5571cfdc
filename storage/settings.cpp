#include "storage/settings.hpp"

#include "storage/ascii.hpp"
#include "storage/errors.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string_view>

namespace dorvs {

namespace {

// Messages name the variable and what is wrong, and never repeat its value: the base URL
// could carry credentials and the key is a secret.
constexpr std::string_view baseUrlName = "DORVS_BASE_URL";
constexpr std::string_view apiKeyName = "DORVS_API_KEY";
constexpr std::string_view baseUrlShape =
    "give only the scheme, the host and an optional port, such as "
    "https://myproject.example.com or https://myproject.example.com:8443";

[[noreturn]] void refuseBaseUrl(std::string_view problem) {
  throw SettingsError(std::string(baseUrlName) + " " + std::string(problem) + "; " +
                      std::string(baseUrlShape));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
         c == '_';
}

// Returns whether host (without brackets) is a loopback address or the name localhost.
bool isLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return asciiLowerCase(host) == "localhost";
}

void checkPort(std::string_view port) {
  if (port.empty() || port.size() > 5) {
    refuseBaseUrl("has a port that is not a number from 1 to 65535");
  }
  unsigned value = 0;
  for (const char c : port) {
    if (!isDigit(c)) {
      refuseBaseUrl("has a port that is not a number from 1 to 65535");
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) {
    refuseBaseUrl("has a port that is not a number from 1 to 65535");
  }
}

// Checks host[:port] and returns the host, without brackets for an IPv6 address.
std::string checkAuthority(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      refuseBaseUrl("has an IPv6 address without its closing \"]\"");
    }
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    in6_addr address{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      refuseBaseUrl("has a malformed IPv6 address");
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) {
      refuseBaseUrl("has no host name");
    }
    for (const char c : host) {
      if (!isHostNameCharacter(c)) {
        refuseBaseUrl("has a host name with a character other than letters, digits, \"-\", "
                      "\".\" and \"_\"");
      }
    }
  }
  if (!rest.empty()) {
    if (rest.front() != ':') {
      refuseBaseUrl("has text after its IPv6 address");
    }
    checkPort(rest.substr(1));
  }
  return std::string(host);
}

void checkBaseUrl(const std::string& baseUrl) {
  if (baseUrl.empty()) {
    throw SettingsError(std::string(baseUrlName) +
                        " is empty: set it to the project's base URL, such as "
                        "https://myproject.example.com");
  }
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  std::string_view rest = baseUrl;
  bool plain = false;
  if (rest.starts_with(https)) {
    rest.remove_prefix(https.size());
  } else if (rest.starts_with(http)) {
    rest.remove_prefix(http.size());
    plain = true;
  } else {
    refuseBaseUrl("does not start with https://");
  }

  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    refuseBaseUrl("holds a user name or password, which does not belong there");
  }
  if (end != std::string_view::npos) {
    refuseBaseUrl(rest[end] == '/' ? "has a path or a trailing \"/\""
                                   : "has a query or a fragment");
  }
  const auto host = checkAuthority(authority);
  if (plain && !isLoopbackHost(host)) {
    refuseBaseUrl("uses plain http:// for a host that is not loopback (only 127.0.0.0/8, ::1 "
                  "and localhost may use it); use https://");
  }
}

void checkApiKey(const std::string& apiKey) {
  if (apiKey.empty()) {
    throw SettingsError(std::string(apiKeyName) + " is empty: set it to the project's API key");
  }
  for (std::size_t i = 0; i < apiKey.size(); ++i) {
    const auto c = static_cast<unsigned char>(apiKey[i]);
    if (c < 0x21 || c > 0x7E) {
      throw SettingsError(std::string(apiKeyName) +
                          " must be visible ASCII text without white space or line breaks, "
                          "but the character at position " +
                          std::to_string(i + 1) + " is not");
    }
  }
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

ServiceSettings readServiceSettings(const Environment& environment) {
  auto baseUrl = environment(std::string(baseUrlName));
  if (!baseUrl) {
    throw SettingsError(std::string(baseUrlName) +
                        " is not set: set it to the project's base URL, such as "
                        "https://myproject.example.com");
  }
  auto apiKey = environment(std::string(apiKeyName));
  if (!apiKey) {
    throw SettingsError(std::string(apiKeyName) + " is not set: set it to the project's API key");
  }
  ServiceSettings settings{std::move(*baseUrl), std::move(*apiKey)};
  checkServiceSettings(settings);
  return settings;
}

void checkServiceSettings(const ServiceSettings& settings) {
  checkBaseUrl(settings.baseUrl);
  checkApiKey(settings.apiKey);
}

TrustAnchors readTrustAnchors(const Environment& environment) {
  return {nonEmpty(environment("SSL_CERT_FILE")), nonEmpty(environment("SSL_CERT_DIR"))};
}

} // namespace dorvs
