#include "common/authority.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace dorvs {
namespace {

constexpr std::string_view badName =
    "has a host name with a character other than letters, digits, \"-\", \".\" and \"_\"";
constexpr std::string_view badPort = "has a port that is not a number from 1 to 65535";

TEST(AuthorityTest, TakesAHostAndAnOptionalPort) {
  const struct {
    std::string_view authority;
    std::string_view host;
  } examples[] = {
      {"myproject.example.com", "myproject.example.com"},
      {"proxy:3128", "proxy"},
      {"a_b-c.d:1", "a_b-c.d"},
      {"127.0.0.1:65535", "127.0.0.1"},
      {"Host:00080", "Host"},
      {"[::1]", "::1"},
      {"[2001:db8::7]:8443", "2001:db8::7"},
      {"[::ffff:127.0.0.1]:443", "::ffff:127.0.0.1"},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(authorityProblem(example.authority), std::nullopt) << example.authority;
    EXPECT_EQ(authorityHost(example.authority), example.host) << example.authority;
  }
}

TEST(AuthorityTest, NamesWhatIsWrong) {
  const struct {
    std::string_view authority;
    std::string_view problem;
  } examples[] = {
      {"", "has no host name"},
      {":8080", "has no host name"},
      {"my project", badName},
      {"h\xC3\xA9te", badName},
      {"user@host", badName},
      {"host:", badPort},
      {"host:0", badPort},
      {"host:65536", badPort},
      {"host:065535", badPort},
      {"host:80:81", badPort},
      {"host:+80", badPort},
      {"host: 80", badPort},
      {"[::1", "has an IPv6 address without its closing \"]\""},
      {"[]", "has a malformed IPv6 address"},
      {"[::g]", "has a malformed IPv6 address"},
      {"[127.0.0.1]", "has a malformed IPv6 address"},
      {"[::1]x", "has text after its IPv6 address"},
      {"[::1]:", badPort},
      {"[::1]:99999", badPort},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(authorityProblem(example.authority), example.problem) << example.authority;
  }
}

} // namespace
} // namespace dorvs
