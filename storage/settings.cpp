/*
 * Gathers the tool's settings from the environment and refuses an unusable value with a
 * SettingsError. readClientSettings fetches the base URL and the key, checks both, and hands the
 * URL's scheme, host and loopback class to readConnectionSettings, so the URL has to be checked
 * first. The choices on unchanged files and resumable uploads come last. The first problem found
 * ends the reading, so one run reports one problem.
 */
#include "storage/settings.hpp"

#include "common/ascii.hpp"
#include "common/authority.hpp"
#include "common/hex.hpp"
#include "common/settings_error.hpp"
#include "http/loopback.hpp"

#include <algorithm>
#include <string_view>

namespace dorvs {

namespace {

// Messages name the variable and what is wrong, and never repeat its value: the base URL
// could carry credentials and the key is a secret.
constexpr std::string_view baseUrlName = "DORVS_BASE_URL";
constexpr std::string_view apiKeyName = "DORVS_API_KEY";
constexpr std::string_view skipUnchangedName = "DORVS_SKIP_UNCHANGED";
constexpr std::string_view baseUrlShape =
    "give only the scheme, the host and an optional port, such as "
    "https://myproject.example.com or https://myproject.example.com:8443";

// Each problem is a clause that follows the variable's name, such as "has a query or a fragment",
// so a new one must begin with a verb. As this never returns, the code after a check in
// checkBaseUrl can rely on what was tested.
[[noreturn]] void refuseBaseUrl(std::string_view problem) {
  throw SettingsError(std::string(baseUrlName) + " " + std::string(problem) + "; " +
                      std::string(baseUrlShape));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Values copied from a file or a web page often bring a blank or a line break along.
void refuseSurroundingBlanks(std::string_view name, std::string_view value) {
  // front and back need at least one character, so both callers turn an empty value away first.
  if (isBlank(value.front()) || isBlank(value.back())) {
    throw SettingsError(std::string(name) + " has white space " +
                        (isBlank(value.front()) ? "before" : "after") + " its value: remove it");
  }
}

// Checks host[:port] and returns the host, without brackets for an IPv6 address.
std::string checkAuthority(std::string_view authority) {
  if (const auto problem = authorityProblem(authority)) {
    refuseBaseUrl(*problem);
  }
  return std::string(authorityHost(authority));
}

// The base URL with its scheme in lower case, as schemes are case-insensitive, its host
// (without brackets) and whether that host is loopback.
struct CheckedBaseUrl {
  std::string url;
  std::string scheme;
  std::string host;
  Loopback loopback = Loopback::no;
};

CheckedBaseUrl checkBaseUrl(const std::string& baseUrl) {
  if (baseUrl.empty()) {
    throw SettingsError(std::string(baseUrlName) +
                        " is empty: set it to the project's base URL, such as "
                        "https://myproject.example.com");
  }
  refuseSurroundingBlanks(baseUrlName, baseUrl);
  // Without "://" the whole value is taken as the scheme; the test on schemeEnd refuses it before
  // schemeEnd + 3 is used as an offset.
  const auto schemeEnd = baseUrl.find("://");
  const auto scheme =
      asciiLowerCase(std::string_view(baseUrl).substr(0, std::min(schemeEnd, baseUrl.size())));
  if (schemeEnd == std::string::npos || (scheme != "https" && scheme != "http")) {
    refuseBaseUrl("does not start with https://");
  }
  const bool plain = scheme == "http";
  const std::string_view rest = std::string_view(baseUrl).substr(schemeEnd + 3);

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
  const auto loopback = loopbackOf(host);
  // Plain HTTP would send the key unencrypted, so any answer short of certain refuses it.
  if (plain && loopback != Loopback::certain) {
    refuseBaseUrl("uses plain http:// for a host that is not loopback (only 127.0.0.0/8, ::1 "
                  "and localhost may use it); use https://");
  }
  // By now rest is the bare authority, so the URL ends without a slash and a path can be appended
  // to it.
  return {scheme + "://" + std::string(rest), scheme, host, loopback};
}

// Names a control character for a person: keys pasted from a Windows file end in CR.
std::string controlCharacterName(unsigned char c) {
  std::string code = "0x";
  appendHexByte(code, c, HexLetters::upper);
  switch (c) {
  case '\t':
    return "tab (" + code + ")";
  case '\n':
    return "line feed (" + code + ")";
  case '\r':
    return "carriage return (" + code + ")";
  case 0x00:
    return "NUL character (" + code + ")";
  case 0x7F:
    return "delete character (" + code + ")";
  default:
    return "control character (" + code + ")";
  }
}

bool isControlCharacter(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// The order picks the most telling message. Control characters go first, so "abc\r" is reported as
// a carriage return at position 4 and not merely as white space after the value; of the blanks,
// only a space can then reach the second check. The last scan catches spaces inside the key and
// bytes outside ASCII. Positions count bytes from 1, and no message shows the key.
void checkApiKey(const std::string& apiKey) {
  if (apiKey.empty()) {
    throw SettingsError(std::string(apiKeyName) + " is empty: set it to the project's API key");
  }
  for (std::size_t i = 0; i < apiKey.size(); ++i) {
    const auto c = static_cast<unsigned char>(apiKey[i]);
    if (isControlCharacter(c)) {
      throw SettingsError(std::string(apiKeyName) + " holds a " + controlCharacterName(c) +
                          " at position " + std::to_string(i + 1) +
                          (c == '\r' ? ", as a key copied from a file with Windows line "
                                       "endings does"
                                     : "") +
                          ": remove it");
    }
  }
  refuseSurroundingBlanks(apiKeyName, apiKey);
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

// Reads DORVS_SKIP_UNCHANGED: "1" skips unchanged files; "0", empty or unset sends them.
UnchangedFiles readUnchangedFiles(const Environment& environment) {
  const auto value = environment(std::string(skipUnchangedName));
  // Only the exact texts count: "true" or "1 " is refused rather than taken for off.
  if (!value || value->empty() || *value == "0") {
    return UnchangedFiles::send;
  }
  if (*value == "1") {
    return UnchangedFiles::skip;
  }
  throw SettingsError(std::string(skipUnchangedName) +
                      " must be 1 (skip files the service already holds unchanged), or 0 or "
                      "empty (send every file)");
}

} // namespace

ClientSettings readClientSettings(const Environment& environment) {
  auto baseUrl = environment(std::string(baseUrlName));
  if (!baseUrl) {
    throw SettingsError(std::string(baseUrlName) +
                        " is not set: set it to the project's base URL, such as "
                        "https://myproject.example.com");
  }
  // Unset and empty get different messages. Both variables are fetched before either is checked,
  // so a missing key is reported ahead of a malformed URL.
  auto apiKey = environment(std::string(apiKeyName));
  if (!apiKey) {
    throw SettingsError(std::string(apiKeyName) + " is not set: set it to the project's API key");
  }
  auto checkedUrl = checkBaseUrl(*baseUrl);
  checkApiKey(*apiKey);
  auto connection =
      readConnectionSettings(environment, checkedUrl.scheme, checkedUrl.host, checkedUrl.loopback);
  const auto unchanged = readUnchangedFiles(environment);
  const auto resumable = readResumableSettings(environment);
  // The values follow the order of ClientSettings's members, so a member added in the middle there
  // has to be added at the same place here.
  return {
      {std::move(checkedUrl.url), std::move(*apiKey)}, std::move(connection), unchanged, resumable};
}

} // namespace dorvs
