#include "common/secrets.hpp"

#include "common/hex.hpp"

#include <algorithm>
#include <array>

namespace dorvs {
namespace {

// Every variable libcurl or the tool could take a proxy from.
constexpr std::array<const char*, 6> proxyVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                       "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};

bool isSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Returns where a URL's authority starts: after "{scheme}://", or at the start without one.
std::size_t authorityStart(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                   isSchemeCharacter)) {
    return 0;
  }
  return schemeEnd + 3;
}

void addWithDecoded(std::vector<std::string>& secrets, std::string_view secret) {
  if (secret.empty()) {
    return;
  }
  secrets.emplace_back(secret);
  if (auto decoded = percentDecoded(secret); decoded != secret && !decoded.empty()) {
    secrets.push_back(std::move(decoded));
  }
}

// Adds the user name and password of a proxy URL: its text up to the last "@".
void addCredentials(std::vector<std::string>& secrets, std::string_view url) {
  const auto rest = url.substr(authorityStart(url));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) {
    return;
  }
  const auto userPart = rest.substr(0, at);
  const auto colon = userPart.find(':');
  addWithDecoded(secrets, userPart.substr(0, colon));
  if (colon != std::string_view::npos) {
    addWithDecoded(secrets, userPart.substr(colon + 1));
  }
}

} // namespace

std::vector<std::string> secretsOf(const Environment& environment) {
  std::vector<std::string> secrets;
  if (const auto key = environment("DORVS_API_KEY")) {
    addWithDecoded(secrets, *key);
  }
  for (const char* name : proxyVariables) {
    if (const auto url = environment(name)) {
      addCredentials(secrets, *url);
    }
  }
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string redacted(std::string_view text, const std::vector<std::string>& secrets) {
  std::string shown(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    // Each replacement moves past the mask, so a pass ends within the text's length.
    for (auto found = shown.find(secret); found != std::string::npos;
         found = shown.find(secret, found + 3)) {
      shown.replace(found, secret.size(), "***");
    }
  }
  return shown;
}

LineFilter redactingFilter(std::vector<std::string> secrets, LineFilter next) {
  return [secrets = std::move(secrets), next = std::move(next)](std::string_view line) {
    auto shown = redacted(line, secrets);
    return next ? next(shown) : shown;
  };
}

std::string maskedAuthority(std::string_view url) {
  const auto start = authorityStart(url);
  const auto rest = url.substr(start);
  const auto at = rest.rfind('@');
  const auto slash = rest.find('/', at == std::string_view::npos ? 0 : at + 1);
  std::string shown(url.substr(0, start));
  shown += "***";
  if (slash != std::string_view::npos) {
    shown += rest.substr(slash);
  }
  return shown;
}

} // namespace dorvs
