#include "storage/errors.hpp"
#include "storage/settings.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace dorvs {
namespace {

// A fresh key of a project key's shape, made for this run only.
std::string freshKey() {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string key;
  for (const int length : {36, 120, 43}) {
    if (!key.empty()) {
      key += '.';
    }
    for (int i = 0; i < length; ++i) {
      key += alphabet[pick(device)];
    }
  }
  return key;
}

Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

// Returns the message of the SettingsError that reading the settings raises.
std::string refusal(const std::string& baseUrl, const std::string& apiKey) {
  try {
    readClientSettings(environmentOf({{"DORVS_BASE_URL", baseUrl}, {"DORVS_API_KEY", apiKey}}));
  } catch (const SettingsError& error) {
    return error.what();
  }
  return "";
}

TEST(SettingsTest, AcceptsHttpsOriginsAndLoopbackHttp) {
  const auto key = freshKey();
  for (const std::string url : {
           "https://myproject.example.com",
           "https://myproject.example.com:8443",
           "https://MyProject.Example.COM",
           "https://my_host",
           "https://192.0.2.10",
           "https://[2001:db8::1]:443",
           "http://127.0.0.1",
           "http://127.0.0.1:54321",
           "http://127.255.3.4:1",
           "http://localhost:65535",
           "http://LocalHost",
           "http://[::1]:8080",
           "http://[0:0:0:0:0:0:0:1]",
           "HTTPS://myproject.example.com",
           "Http://127.0.0.1:8080",
       }) {
    EXPECT_EQ(refusal(url, key), "") << url;
  }
}

TEST(SettingsTest, RefusesMalformedBaseUrlsWithoutRepeatingThem) {
  const auto key = freshKey();
  // Each URL carries the word "secret" so that a message that echoes it shows up.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "DORVS_BASE_URL is empty"},
      {"ftp://secret.example.com", "does not start with https://"},
      {"https:/secret.example.com", "does not start with https://"},
      {" https://secret.example.com", "has white space before its value"},
      {"https://secret.example.com\r", "has white space after its value"},
      {"secret.example.com", "does not start with https://"},
      {"https://secret.example.com/", "has a path or a trailing \"/\""},
      {"https://secret.example.com/storage/v1", "has a path or a trailing \"/\""},
      {"https://secret.example.com?a=b", "has a query or a fragment"},
      {"https://secret.example.com#top", "has a query or a fragment"},
      {"https://user:secret@example.com", "user name or password"},
      {"https://secret@example.com/x", "user name or password"},
      {"https://", "has no host name"},
      {"https://:443", "has no host name"},
      {"https://secret.example.com:", "port that is not a number from 1 to 65535"},
      {"https://secret.example.com:0", "port that is not a number from 1 to 65535"},
      {"https://secret.example.com:65536", "port that is not a number from 1 to 65535"},
      {"https://secret.example.com:123456", "port that is not a number from 1 to 65535"},
      {"https://secret.example.com:8a", "port that is not a number from 1 to 65535"},
      {"https://secret.example.com:80:80", "port that is not a number from 1 to 65535"},
      {"https://secret example.com", "host name with a character"},
      {"https://secret.example.com\r\nX-Evil: 1", "host name with a character"},
      {"https://secret%2eexample.com", "host name with a character"},
      {"https://[::1", "without its closing \"]\""},
      {"https://[secret]", "malformed IPv6 address"},
      {"https://[::1]secret", "text after its IPv6 address"},
      {"http://secret.example.com", "plain http:// for a host that is not loopback"},
      {"http://128.0.0.1", "plain http:// for a host that is not loopback"},
      {"http://localhost.secret", "plain http:// for a host that is not loopback"},
      {"http://[::2]", "plain http:// for a host that is not loopback"},
      {"http://127.1", "plain http:// for a host that is not loopback"},
  };
  for (const auto& [url, problem] : cases) {
    const auto message = refusal(url, key);
    EXPECT_TRUE(message.starts_with("DORVS_BASE_URL ")) << url << ": " << message;
    EXPECT_NE(message.find(problem), std::string::npos) << url << ": " << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << url << ": " << message;
    EXPECT_EQ(message.find(key), std::string::npos);
  }
  EXPECT_EQ(refusal("https://myproject.example.com/", key),
            "DORVS_BASE_URL has a path or a trailing \"/\"; give only the scheme, the host and an "
            "optional port, such as https://myproject.example.com or "
            "https://myproject.example.com:8443");
}

TEST(SettingsTest, RefusesKeysThatAreNotVisibleAsciiWithoutShowingThem) {
  const auto key = freshKey();
  const std::string url = "https://myproject.example.com";
  EXPECT_EQ(refusal(url, key), "");
  EXPECT_EQ(refusal(url, ""), "DORVS_API_KEY is empty: set it to the project's API key");
  // A control character is named by its code, even where it is also white space.
  const std::pair<std::string, std::string> cases[] = {
      {key + "\r",
       "DORVS_API_KEY holds a carriage return (0x0D) at position 202, as a key copied from a "
       "file with Windows line endings does: remove it"},
      {key + "\r\n",
       "DORVS_API_KEY holds a carriage return (0x0D) at position 202, as a key copied from a "
       "file with Windows line endings does: remove it"},
      {key.substr(0, 8) + "\n" + key.substr(8),
       "DORVS_API_KEY holds a line feed (0x0A) at position 9: remove it"},
      {"\t" + key, "DORVS_API_KEY holds a tab (0x09) at position 1: remove it"},
      {key + std::string(1, '\0'),
       "DORVS_API_KEY holds a NUL character (0x00) at position 202: remove it"},
      {key + "\x1B", "DORVS_API_KEY holds a control character (0x1B) at position 202: remove it"},
      {key + "\x7F", "DORVS_API_KEY holds a delete character (0x7F) at position 202: remove it"},
      {" " + key, "DORVS_API_KEY has white space before its value: remove it"},
      {key + " ", "DORVS_API_KEY has white space after its value: remove it"},
      {key.substr(0, 9) + " " + key.substr(9),
       "DORVS_API_KEY must be visible ASCII text without white space or line breaks, but the "
       "character at position 10 is not"},
      {key + "\xC3\xA9",
       "DORVS_API_KEY must be visible ASCII text without white space or line breaks, but the "
       "character at position 202 is not"},
  };
  for (const auto& [candidate, message] : cases) {
    EXPECT_EQ(refusal(url, candidate), message);
  }
}

TEST(SettingsTest, ReadsTheStallLimitAsDigitsFromOneTo3600) {
  auto withStall = [](std::optional<std::string> value) {
    std::map<std::string, std::string> variables = {
        {"DORVS_BASE_URL", "https://myproject.example.com"}, {"DORVS_API_KEY", freshKey()}};
    if (value) {
      variables["DORVS_STALL_SECONDS"] = *value;
    }
    return readClientSettings(environmentOf(variables)).connection.stallLimit;
  };
  EXPECT_EQ(withStall(std::nullopt), std::chrono::seconds(60));
  EXPECT_EQ(withStall("1"), std::chrono::seconds(1));
  EXPECT_EQ(withStall("0042"), std::chrono::seconds(42));
  EXPECT_EQ(withStall("3600"), std::chrono::seconds(3600));
  for (const std::string bad : {"", "0", "3601", "10000", "-5", "+5", " 5", "5 ", "5s", "1e3",
                                "0x10", "99999999999999999999"}) {
    try {
      withStall(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const SettingsError& error) {
      EXPECT_EQ(std::string(error.what()),
                "DORVS_STALL_SECONDS must be a whole number of seconds from 1 to 3600, in digits "
                "only (unset, it is 60)");
    }
  }
}

TEST(SettingsTest, SkipsUnchangedFilesOnlyWhenAskedWithOne) {
  auto withSkip = [](std::optional<std::string> value) {
    std::map<std::string, std::string> variables = {
        {"DORVS_BASE_URL", "https://myproject.example.com"}, {"DORVS_API_KEY", freshKey()}};
    if (value) {
      variables["DORVS_SKIP_UNCHANGED"] = *value;
    }
    return readClientSettings(environmentOf(variables)).unchanged;
  };
  EXPECT_EQ(withSkip(std::nullopt), UnchangedFiles::send);
  EXPECT_EQ(withSkip(""), UnchangedFiles::send);
  EXPECT_EQ(withSkip("0"), UnchangedFiles::send);
  EXPECT_EQ(withSkip("1"), UnchangedFiles::skip);
  for (const std::string bad : {"yes", "true", "01", "00", "2", " 1", "1 ", "on"}) {
    try {
      withSkip(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const SettingsError& error) {
      EXPECT_EQ(std::string(error.what()),
                "DORVS_SKIP_UNCHANGED must be 1 (skip files the service already holds "
                "unchanged), or 0 or empty (send every file)");
    }
  }
}

TEST(SettingsTest, ALoopbackServiceNeverGoesThroughAProxy) {
  const std::map<std::string, std::string> proxies = {
      {"https_proxy", "http://user:secret@proxy.example.com:3128"},
      {"HTTPS_PROXY", "http://other.example.com:8080"},
      {"ALL_PROXY", "socks5://all.example.com:1080"},
      {"DORVS_API_KEY", freshKey()}};
  auto settingsFor = [&proxies](const std::string& url,
                                std::initializer_list<std::string> without = {}) {
    auto variables = proxies;
    variables["DORVS_BASE_URL"] = url;
    for (const auto& name : without) {
      variables.erase(name);
    }
    return readClientSettings(environmentOf(variables)).connection;
  };
  for (const std::string url : {"http://127.0.0.1:8080", "https://localhost", "https://[::1]"}) {
    const auto loopback = settingsFor(url);
    EXPECT_EQ(loopback.proxy, ProxyUse::never) << url;
    EXPECT_EQ(loopback.proxyName, std::nullopt) << url;
  }
  // Elsewhere the proxy is named for messages, without its credentials.
  const auto remote = settingsFor("https://myproject.example.com");
  EXPECT_EQ(remote.proxy, ProxyUse::fromEnvironment);
  EXPECT_EQ(remote.proxyName, "proxy.example.com:3128");
  EXPECT_EQ(settingsFor("https://myproject.example.com", {"https_proxy"}).proxyName,
            "other.example.com:8080");
  EXPECT_EQ(settingsFor("https://myproject.example.com", {"https_proxy", "HTTPS_PROXY"}).proxyName,
            "all.example.com:1080");
}

TEST(SettingsTest, ReadsBothSettingsFromTheEnvironment) {
  const auto key = freshKey();
  const auto settings = readClientSettings(
      environmentOf({{"DORVS_BASE_URL", "HTTPS://myproject.example.com"}, {"DORVS_API_KEY", key}}));
  EXPECT_EQ(settings.service.baseUrl, "https://myproject.example.com");
  EXPECT_EQ(settings.service.apiKey, key);

  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"DORVS_API_KEY", key}},
       "DORVS_BASE_URL is not set: set it to the project's base URL, such as "
       "https://myproject.example.com"},
      {{{"DORVS_BASE_URL", "https://myproject.example.com"}},
       "DORVS_API_KEY is not set: set it to the project's API key"},
      {{{"DORVS_BASE_URL", "https://myproject.example.com"}, {"DORVS_API_KEY", ""}},
       "DORVS_API_KEY is empty: set it to the project's API key"},
      {{{"DORVS_BASE_URL", "http://myproject.example.com"}, {"DORVS_API_KEY", key}},
       "DORVS_BASE_URL uses plain http:// for a host that is not loopback (only 127.0.0.0/8, "
       "::1 and localhost may use it); use https://; give only the scheme, the host and an "
       "optional port, such as https://myproject.example.com or "
       "https://myproject.example.com:8443"},
  };
  for (const auto& [variables, message] : cases) {
    try {
      readClientSettings(environmentOf(variables));
      ADD_FAILURE() << "accepted: " << message;
    } catch (const SettingsError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(SettingsTest, ReadsTrustAnchorsAndTakesEmptyForUnset) {
  auto trustFrom = [](std::map<std::string, std::string> variables) {
    variables["DORVS_BASE_URL"] = "https://myproject.example.com";
    variables["DORVS_API_KEY"] = freshKey();
    return readClientSettings(environmentOf(variables)).connection.trust;
  };
  const auto none = trustFrom({{"SSL_CERT_FILE", ""}});
  EXPECT_FALSE(none.caFile);
  EXPECT_FALSE(none.caDirectory);
  const auto both =
      trustFrom({{"SSL_CERT_FILE", "/tmp/ca.pem"}, {"SSL_CERT_DIR", "/etc/ssl/private-ca"}});
  EXPECT_EQ(both.caFile, "/tmp/ca.pem");
  EXPECT_EQ(both.caDirectory, "/etc/ssl/private-ca");
}

TEST(SettingsTest, ProcessEnvironmentSeesTheProcesssVariables) {
  const auto environment = processEnvironment();
  ::setenv("DORVS_SETTINGS_TEST_PROBE", "", 1);
  EXPECT_EQ(environment("DORVS_SETTINGS_TEST_PROBE"), "");
  ::setenv("DORVS_SETTINGS_TEST_PROBE", "value", 1);
  EXPECT_EQ(environment("DORVS_SETTINGS_TEST_PROBE"), "value");
  ::unsetenv("DORVS_SETTINGS_TEST_PROBE");
  EXPECT_EQ(environment("DORVS_SETTINGS_TEST_PROBE"), std::nullopt);
}

} // namespace
} // namespace dorvs
