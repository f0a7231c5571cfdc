#include "common/secrets.hpp"
#include "tests/support/environment.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using testing::environmentOf;

TEST(SecretsTest, TakesTheKeyAndEachProxyCredentialAsWrittenAndDecoded) {
  const auto secrets = secretsOf(environmentOf({
      {"DORVS_API_KEY", "eyJhbGciOi.k3yPart.SiGn"},
      {"HTTPS_PROXY", "http://alQ%40ce:pZx%2Fss@proxy.example.com:3128"},
      {"all_proxy", "socks5h://bob@[2001:db8::2]:1080"},
      {"https_proxy", "carol:s3c@r3t@proxy.example.com"},  // no scheme, "@" in the password
      {"http_proxy", "http://alice:Zq9SECRETpw"},          // no "@": no user part to take
      {"ALL_PROXY", "http://:@proxy.example.com"},         // empty parts are no secrets
      {"DORVS_BASE_URL", "https://user:pw@p.example.com"}, // not a credential of the tool
  }));
  // The longest first, so that no shorter one leaves a piece of a longer one standing.
  const std::vector<std::string> expected = {"eyJhbGciOi.k3yPart.SiGn",
                                             "alQ%40ce",
                                             "pZx%2Fss",
                                             "s3c@r3t",
                                             "alQ@ce",
                                             "pZx/ss",
                                             "carol",
                                             "bob"};
  EXPECT_EQ(secrets, expected);
  EXPECT_TRUE(secretsOf(environmentOf({{"DORVS_API_KEY", ""}})).empty());
}

TEST(SecretsTest, MasksEverySecretInALine) {
  const std::vector<std::string> secrets = {"k3y.k3y.k3y", "k3y", "pa/ss"};
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"Rejected header apikey: k3y.k3y.k3y", "Rejected header apikey: ***"},
      {"Authorization: Bearer k3y.k3y.k3y\r\napikey: k3y.k3y.k3y",
       "Authorization: Bearer ***\r\napikey: ***"},
      {"k3yk3yk3y", "*********"},
      {"user pa/ss and k3y.k3y", "user *** and ***.***"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(redacted(example.line, secrets), example.shown) << example.line;
  }
  // A secret that holds its own mask ends too.
  EXPECT_EQ(redacted("a**b a**b", {"a**b", "*"}), "********* *********");
}

TEST(SecretsTest, MasksBeforeTheNextFilterSeesTheLine) {
  std::string seen;
  const auto filter = redactingFilter({"s3cret"}, [&seen](std::string_view line) {
    seen = std::string(line);
    return "[" + seen + "]";
  });
  EXPECT_EQ(filter("the s3cret here"), "[the *** here]");
  EXPECT_EQ(seen, "the *** here");
  EXPECT_EQ(redactingFilter({"s3cret"}, {})("s3cret"), "***");
}

TEST(SecretsTest, ShowsAMalformedUrlWithoutItsAuthority) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://alice:Zq9SECRETpw", "http://***"},
      {"http://alice:Zq9SECRETpw/", "http://***/"},
      {"socks5://a:b@proxy.invalid:99999/x", "socks5://***/x"},
      {"http://alice:pa/ss@proxy.invalid:0", "http://***"}, // a "/" in the password is not the end
      {"alice:p://w#d@proxy.invalid:0", "***"},
      {"proxy.invalid:99999/", "***/"},
      {"", "***"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(maskedAuthority(url), shown) << url;
  }
}

} // namespace
} // namespace dorvs
