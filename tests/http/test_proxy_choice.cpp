#include "common/settings_error.hpp"
#include "http/loopback.hpp"
#include "http/proxy_choice.hpp"
#include "tests/support/environment.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using testing::environmentOf;

TEST(LoopbackTest, TakesWhatLibcurlConnectsToThisMachineAsCertain) {
  struct Case {
    const char* host;
    Loopback loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", Loopback::certain},
      {"127.1", Loopback::certain},
      {"0x7f.1", Loopback::certain},
      {"2130706433", Loopback::certain},
      {"0177.0.0.1", Loopback::certain},
      {"127.255.255.254", Loopback::certain},
      {"0.0.0.0", Loopback::certain},
      {"::1", Loopback::certain},
      {"::", Loopback::certain},
      {"::ffff:127.0.0.1", Loopback::certain},
      {"::ffff:7f00:2", Loopback::certain},
      {"localhost", Loopback::certain},
      {"LOCALHOST", Loopback::certain},
      {"a.localhost", Loopback::certain},
      // Names that only the system's resolver takes here.
      {"localhost.", Loopback::byResolver},
      {"b.a.localhost.", Loopback::byResolver},
      // Elsewhere, or only a lookup could tell.
      {"128.0.0.1", Loopback::no},
      {"0.0.0.1", Loopback::no},
      {"2147483648", Loopback::no},
      {"::2", Loopback::no},
      {"::ffff:128.0.0.1", Loopback::no},
      {"127.0.0.1.", Loopback::no},
      {"1.2.3.4.5", Loopback::no},
      {"localhostx", Loopback::no},
      {"localhost.example.test", Loopback::no},
      {"", Loopback::no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopbackOf(c.host), c.loopback) << c.host;
  }
}

TEST(NoProxyTest, ListsNamesDomainsAddressesAndNetworks) {
  struct Case {
    const char* list;
    const char* host;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"*", "s.example.com", true},
      {"example.com", "s.example.com", true},
      {".example.com", "s.example.com", true},
      {"example.com", "example.com", true},
      {"EXAMPLE.com.", "S.example.COM.", true},
      {"example.com", "notexample.com", false},
      {"s.example.com", "example.com", false},
      {"a.test, b.test\tc.test", "c.test", true},
      {"a.test,,  ,b.test", "b.test", true},
      {"", "s.example.com", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/x", "10.1.2.3", false},
      {"10.0.0.0/1234", "10.1.2.3", false},
      {"[2001:db8::1]", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "s.example.com", false},
      {"example.com", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyListsHost(c.list, c.host), c.listed) << c.list << " / " << c.host;
  }
}

TEST(ChooseProxyTest, TakesTheVariableOfTheSchemeUnlessTheHostGoesDirectly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* scheme;
    Loopback loopback;
    std::optional<std::string> variable; // the one whose proxy is used; none: direct
  };
  const std::vector<Case> cases = {
      {"https_proxy first",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}},
       "https",
       Loopback::no,
       "https_proxy"},
      {"an empty one is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "b:1"}},
       "https",
       Loopback::no,
       "HTTPS_PROXY"},
      {"http_proxy is not for https", {{"http_proxy", "a:1"}}, "https", Loopback::no, std::nullopt},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", "a:1"}, {"ALL_PROXY", "c:1"}},
       "https",
       Loopback::no,
       "all_proxy"},
      {"http_proxy for http",
       {{"http_proxy", "a:1"}, {"all_proxy", "c:1"}},
       "http",
       Loopback::no,
       "http_proxy"},
      {"never HTTP_PROXY", {{"HTTP_PROXY", "a:1"}}, "http", Loopback::no, std::nullopt},
      {"loopback goes directly",
       {{"https_proxy", "a:1"}},
       "https",
       Loopback::certain,
       std::nullopt},
      {"so does a resolver's loopback",
       {{"https_proxy", "a:1"}},
       "https",
       Loopback::byResolver,
       std::nullopt},
      {"no_proxy lists it",
       {{"https_proxy", "a:1"}, {"no_proxy", "example.com"}},
       "https",
       Loopback::no,
       std::nullopt},
      {"NO_PROXY lists it",
       {{"https_proxy", "a:1"}, {"NO_PROXY", "*"}},
       "https",
       Loopback::no,
       std::nullopt},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "a:1"}, {"no_proxy", "b.test"}, {"NO_PROXY", "*"}},
       "https",
       Loopback::no,
       "https_proxy"},
  };
  for (const auto& c : cases) {
    const auto route =
        chooseProxy(environmentOf(c.variables), c.scheme, "s.example.com", c.loopback);
    ASSERT_EQ(route.has_value(), c.variable.has_value()) << c.name;
    if (route) {
      EXPECT_EQ(route->variable, *c.variable) << c.name;
    }
  }
}

TEST(ChooseProxyTest, ReadsTheRouteAndKeepsItsCredentialsOutOfItsURL) {
  const auto route =
      chooseProxy(environmentOf({{"https_proxy", "HTTP://us%40r:p%3Ass@proxy:3128/x"}}), "https",
                  "s.example.com", Loopback::no);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->url, "http://proxy:3128");
  EXPECT_EQ(route->name, "proxy:3128");
  EXPECT_EQ(route->user, "us@r");
  EXPECT_EQ(route->password, "p:ss");
  const auto bare = chooseProxy(environmentOf({{"ALL_PROXY", "[::1]:8080"}}), "https",
                                "s.example.com", Loopback::no);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->url, "http://[::1]:8080");
  EXPECT_EQ(bare->user, "");
}

TEST(ChooseProxyTest, RefusesAMalformedProxyNamingTheVariableAndHidingItsUserPart) {
  struct Case {
    const char* value;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"ftp://proxy:21", "names a scheme other than http, https, socks4, socks4a, socks5 and "
                         "socks5h"},
      {"http://:3128", "has no host name"},
      {"http://user:secret@proxy:0", "has a port that is not a number from 1 to 65535"},
      {"http://user:secret@proxy:65536", "has a port that is not a number from 1 to 65535"},
      {"http://[::1", "has an IPv6 address without its closing \"]\""},
      {"http://[::g]:1", "has a malformed IPv6 address"},
      {"http://[::1]x", "has text after its IPv6 address"},
  };
  for (const auto& c : cases) {
    try {
      chooseProxy(environmentOf({{"HTTPS_PROXY", c.value}}), "https", "s.example.com",
                  Loopback::no);
      ADD_FAILURE() << c.value << " taken";
    } catch (const SettingsError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("HTTPS_PROXY holds the proxy URL ")) << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
  }
  // A malformed proxy that is not used is never read.
  EXPECT_FALSE(chooseProxy(environmentOf({{"HTTPS_PROXY", "ftp://x"}, {"no_proxy", "*"}}), "https",
                           "s.example.com", Loopback::no));
  EXPECT_EQ(withoutUserPart("http://u:p@proxy:1"), "http://***@proxy:1");
  EXPECT_EQ(withoutUserPart("proxy:1"), "proxy:1");
}

} // namespace
} // namespace dorvs
