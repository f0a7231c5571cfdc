#include "common/settings_error.hpp"
#include "storage/settings.hpp"
#include "tests/support/environment.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {
namespace {

using testing::environmentOf;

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
      {"http://127.example.test", "plain http:// for a host that is not loopback"},
      {"http://localhost.example.test", "plain http:// for a host that is not loopback"},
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
  // Any number of leading zeros: the range applies to the value.
  EXPECT_EQ(withStall("00007"), std::chrono::seconds(7));
  EXPECT_EQ(withStall(std::string(40, '0') + "3600"), std::chrono::seconds(3600));
  for (const std::string bad : {"", "0", "0000000", "003601", "3601", "10000", "-5", "+5", " 5",
                                "5 ", "5s", "1e3", "0x10", "99999999999999999999"}) {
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

TEST(SettingsTest, ReadsTheRetriesAsDigitsFromZeroToTen) {
  auto withRetries = [](std::optional<std::string> value) {
    std::map<std::string, std::string> variables = {
        {"DORVS_BASE_URL", "https://myproject.example.com"}, {"DORVS_API_KEY", freshKey()}};
    if (value) {
      variables["DORVS_RETRIES"] = *value;
    }
    return readClientSettings(environmentOf(variables)).connection.retries;
  };
  EXPECT_EQ(withRetries(std::nullopt), 0);
  EXPECT_EQ(withRetries("0"), 0);
  EXPECT_EQ(withRetries("000"), 0);
  EXPECT_EQ(withRetries("3"), 3);
  EXPECT_EQ(withRetries("0010"), 10);
  EXPECT_EQ(withRetries("10"), 10);
  for (const std::string bad :
       {"", "11", "100", "-1", "+1", " 1", "1 ", "1.0", "two", "0x1", "99999999999999999999"}) {
    try {
      withRetries(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const SettingsError& error) {
      EXPECT_EQ(std::string(error.what()),
                "DORVS_RETRIES must be a whole number of tries from 0 to 10, in digits only "
                "(unset, it is 0)");
    }
  }
}

TEST(SettingsTest, ReadsTheJobsAsDigitsFromOneToThirtyTwo) {
  auto withJobs = [](std::optional<std::string> value) {
    std::map<std::string, std::string> variables = {
        {"DORVS_BASE_URL", "https://myproject.example.com"}, {"DORVS_API_KEY", freshKey()}};
    if (value) {
      variables["DORVS_JOBS"] = *value;
    }
    return readClientSettings(environmentOf(variables)).connection.jobs;
  };
  EXPECT_EQ(withJobs(std::nullopt), 1);
  EXPECT_EQ(withJobs("1"), 1);
  EXPECT_EQ(withJobs("08"), 8);
  EXPECT_EQ(withJobs("32"), 32);
  for (const std::string bad : {"", "0", "00", "33", "-1", "+8", " 8", "8 ", "1.5", "x"}) {
    try {
      withJobs(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const SettingsError& error) {
      EXPECT_EQ(std::string(error.what()),
                "DORVS_JOBS must be a whole number of requests in flight from 1 to 32, in "
                "digits only (unset, it is 1)");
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
    EXPECT_FALSE(loopback.proxy) << url;
  }
  // Elsewhere the proxy is named for messages, without its credentials.
  const auto remote = settingsFor("https://myproject.example.com");
  ASSERT_TRUE(remote.proxy);
  EXPECT_EQ(remote.proxy->name, "proxy.example.com:3128");
  EXPECT_EQ(remote.proxy->url, "http://proxy.example.com:3128");
  EXPECT_EQ(remote.proxy->user, "user");
  EXPECT_EQ(remote.proxy->password, "secret");
  EXPECT_EQ(remote.proxy->variable, "https_proxy");
  EXPECT_EQ(settingsFor("https://myproject.example.com", {"https_proxy"}).proxy->name,
            "other.example.com:8080");
  EXPECT_EQ(
      settingsFor("https://myproject.example.com", {"https_proxy", "HTTPS_PROXY"}).proxy->name,
      "all.example.com:1080");
}

// Returns the proxy chosen for the base URL under the variables, or the SettingsError's text.
struct ProxyOutcome {
  std::optional<ProxyRoute> route;
  std::string refusal;
};

ProxyOutcome proxyFor(const std::string& baseUrl, std::map<std::string, std::string> variables) {
  variables["DORVS_BASE_URL"] = baseUrl;
  variables["DORVS_API_KEY"] = freshKey();
  try {
    return {readClientSettings(environmentOf(variables)).connection.proxy, ""};
  } catch (const SettingsError& error) {
    return {std::nullopt, error.what()};
  }
}

TEST(SettingsTest, TakesLoopbackAsLibcurlConnectsToIt) {
  const std::map<std::string, std::string> proxy = {
      {"HTTPS_PROXY", "http://proxy.example.com:3128"},
      {"http_proxy", "http://proxy.example.com:3128"}};
  // Every form that reaches this machine goes directly, whatever the proxy variables say.
  for (const std::string url : {"https://127.1",
                                "https://0x7f.1",
                                "https://2130706433",
                                "https://0177.0.0.1",
                                "https://127.255.255.254",
                                "https://0.0.0.0",
                                "https://[::ffff:127.0.0.1]",
                                "https://[::ffff:7f00:2]",
                                "https://[::1]",
                                "https://[::]",
                                "https://localhost",
                                "https://LOCALHOST.",
                                "https://localhost.",
                                "https://a.localhost",
                                "https://b.a.localhost.",
                                "http://127.1",
                                "http://0x7f.1:8080",
                                "http://2130706433",
                                "http://[::ffff:127.0.0.1]",
                                "http://a.localhost:1"}) {
    const auto outcome = proxyFor(url, proxy);
    EXPECT_EQ(outcome.refusal, "") << url;
    EXPECT_FALSE(outcome.route) << url;
  }
  // Names and addresses elsewhere go through the proxy.
  for (const std::string url :
       {"https://127.example.test", "https://localhost.example.test", "https://localhostx",
        "https://notlocalhost", "https://128.0.0.1", "https://126.255.255.255", "https://0.0.0.1",
        "https://2147483648", "https://[::ffff:128.0.0.1]", "https://[::2]", "https://127.0.0.1.",
        "https://127.1.", "https://1.2.3.4.5"}) {
    const auto outcome = proxyFor(url, proxy);
    EXPECT_EQ(outcome.refusal, "") << url;
    EXPECT_TRUE(outcome.route) << url << " taken for loopback";
  }
  // Plain http only where libcurl itself connects to this machine, not where the resolver
  // could send a name anywhere.
  for (const std::string url : {"http://localhost.", "http://a.localhost.", "http://127.0.0.1.",
                                "http://127.example.test", "http://localhost.example.test"}) {
    EXPECT_NE(proxyFor(url, proxy).refusal.find("uses plain http://"), std::string::npos) << url;
  }
}

TEST(SettingsTest, ChoosesTheProxyVariableOfTheScheme) {
  struct Case {
    const char* baseUrl;
    std::map<std::string, std::string> variables;
    std::optional<std::string> variable; // the variable whose proxy is used; none: direct
  };
  const std::vector<Case> cases = {
      {"https://s.example.com", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}}, "https_proxy"},
      {"https://s.example.com", {{"https_proxy", ""}, {"HTTPS_PROXY", "b:1"}}, "HTTPS_PROXY"},
      {"https://s.example.com", {{"http_proxy", "a:1"}}, std::nullopt},
      {"https://s.example.com", {{"http_proxy", "a:1"}, {"ALL_PROXY", "c:1"}}, "ALL_PROXY"},
      {"https://s.example.com", {{"all_proxy", "a:1"}, {"ALL_PROXY", "c:1"}}, "all_proxy"},
      // libcurl never reads HTTP_PROXY: a CGI script's environment carries a client's Proxy
      // header under that name.
      {"http://127.0.0.1", {{"http_proxy", "a:1"}}, std::nullopt},
      {"https://s.example.com",
       {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "example.com"}},
       std::nullopt},
      {"https://s.example.com",
       {{"HTTPS_PROXY", "b:1"}, {"no_proxy", ".example.com"}},
       std::nullopt},
      {"https://s.example.com",
       {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "x.test, S.Example.Com."}},
       std::nullopt},
      {"https://s.example.com", {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "*"}}, std::nullopt},
      {"https://s.example.com", {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "ample.com"}}, "HTTPS_PROXY"},
      {"https://s.example.com",
       {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "s.example.co"}},
       "HTTPS_PROXY"},
      {"https://192.0.2.10", {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "192.0.2.0/24"}}, std::nullopt},
      {"https://192.0.2.10", {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "192.0.3.0/24"}}, "HTTPS_PROXY"},
      {"https://192.0.2.10", {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "192.0.2.10"}}, std::nullopt},
      {"https://[2001:db8::1]",
       {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "[2001:db8::1]"}},
       std::nullopt},
      {"https://[2001:db8::1]",
       {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "2001:db8::/32"}},
       std::nullopt},
      {"https://[2001:db8::1]",
       {{"HTTPS_PROXY", "b:1"}, {"NO_PROXY", "2001:db9::/32"}},
       "HTTPS_PROXY"},
  };
  for (const auto& [baseUrl, variables, variable] : cases) {
    const auto outcome = proxyFor(baseUrl, variables);
    EXPECT_EQ(outcome.refusal, "") << baseUrl;
    EXPECT_EQ(outcome.route ? std::optional(outcome.route->variable) : std::nullopt, variable)
        << baseUrl << " " << variables.begin()->first;
  }
}

// Returns the pieces of a secret that must never be shown: it split at "#", "/", "?", "@",
// ":" and blanks.
std::vector<std::string> piecesOf(const std::string& secret) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : secret + " ") {
    if (std::string_view("#/?@: ").find(c) != std::string_view::npos) {
      if (!piece.empty()) {
        pieces.push_back(piece);
      }
      piece.clear();
    } else {
      piece += c;
    }
  }
  return pieces;
}

TEST(SettingsTest, ReadsTheUserPartUpToTheLastAtSign) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"http://alice:s3cr#tZq@proxy.example.com:3128", "alice", "s3cr#tZq",
       "proxy.example.com:3128"},
      {"http://alice:s3Q/crW?tZq@proxy.example.com:3128/", "alice", "s3Q/crW?tZq",
       "proxy.example.com:3128"},
      {"http://alQ@ceW:pZx@ssQ wYz@proxy.example.com", "alQ@ceW", "pZx@ssQ wYz",
       "proxy.example.com"},
      {"http://alice:pQz%40ssQ%2FwZy@proxy.example.com:8080", "alice", "pQz@ssQ/wZy",
       "proxy.example.com:8080"},
      {"alice:secret@proxy.example.com:3128", "alice", "secret", "proxy.example.com:3128"},
      {"HTTPS://bob@[2001:db8::2]:443", "bob", "", "[2001:db8::2]:443"},
      {"socks5h://proxy.example.com", "", "", "proxy.example.com"},
  };
  for (const auto& [url, user, password, name] : cases) {
    const auto outcome = proxyFor("https://s.example.com", {{"HTTPS_PROXY", url}});
    ASSERT_TRUE(outcome.route) << url << ": " << outcome.refusal;
    EXPECT_EQ(outcome.route->user, user) << url;
    EXPECT_EQ(outcome.route->password, password) << url;
    EXPECT_EQ(outcome.route->name, name) << url;
    // What libcurl is given, and so what its texts can hold, has no piece of the user part.
    for (const auto& piece : piecesOf(std::string(user) + ":" + password)) {
      EXPECT_EQ(outcome.route->url.find(piece), std::string::npos) << url << " " << piece;
    }
  }
}

TEST(SettingsTest, RefusesAMalformedProxyInUseShowingNoCredentials) {
  struct Case {
    const char* variable;
    const char* url;
    const char* message;
  };
  const std::string shape = "; give it as http://host:port, with user:password@ before the host "
                            "if the proxy asks for them";
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", "http://alice:s3cr#t@proxy.invalid:99999",
       "HTTPS_PROXY holds the proxy URL http://***, which has a port that is not a number from 1 "
       "to 65535"},
      {"https_proxy", "ftp://alice:pa/ss?w@rd@proxy.invalid:21",
       "https_proxy holds the proxy URL ftp://***, which names a scheme other "
       "than http, https, socks4, socks4a, socks5 and socks5h"},
      {"ALL_PROXY", "http://alice:pass word@:3128",
       "ALL_PROXY holds the proxy URL http://***, which has no host name"},
      {"HTTPS_PROXY", "alice:p://w#d@proxy.invalid:0",
       "HTTPS_PROXY holds the proxy URL ***, which has a port that is not a "
       "number from 1 to 65535"},
      {"HTTPS_PROXY", "http://alice:secret@proxy.invalid:",
       "HTTPS_PROXY holds the proxy URL http://***, which has a port that is not "
       "a number from 1 to 65535"},
      {"HTTPS_PROXY", "http://alice:secret@pro xy.invalid",
       "HTTPS_PROXY holds the proxy URL http://***, which has a host name with a "
       "character other than letters, digits, \"-\", \".\" and \"_\""},
      {"HTTPS_PROXY", "http://alice:Zq9SECRETpw",
       "HTTPS_PROXY holds the proxy URL http://***, which has a port that is not a number from 1 "
       "to 65535"},
      {"HTTPS_PROXY", "http://alice:pa/ss@proxy.invalid:99999/x",
       "HTTPS_PROXY holds the proxy URL http://***/x, which has a port that is not a number from 1 "
       "to 65535"},
      {"HTTPS_PROXY", "http://alice:secret@[::1:3128",
       "HTTPS_PROXY holds the proxy URL http://***, which has an IPv6 address without "
       "its closing \"]\""},
  };
  for (const auto& [variable, url, message] : cases) {
    EXPECT_EQ(proxyFor("https://s.example.com", {{variable, url}}).refusal, message + shape) << url;
  }
  // A malformed proxy that the run does not use changes nothing.
  const std::map<std::string, std::string> broken = {
      {"HTTPS_PROXY", "ftp://alice:secret@proxy.invalid:99999"}};
  EXPECT_EQ(proxyFor("https://127.0.0.1", broken).refusal, "");
  EXPECT_EQ(proxyFor("http://127.1", broken).refusal, "");
  auto listed = broken;
  listed["NO_PROXY"] = "example.com";
  EXPECT_EQ(proxyFor("https://s.example.com", listed).refusal, "");
  EXPECT_EQ(proxyFor("https://s.example.com", {{"http_proxy", "ftp://a:b@c:99999"}}).refusal, "");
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
