#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

// The two settings of the service. Never printed: apiKey is a secret.
struct ServiceSettings {
  std::string baseUrl;
  std::string apiKey;
};

// Where the certificates of private authorities are, beside the system's own.
struct TrustAnchors {
  std::optional<std::string> caFile;
  std::optional<std::string> caDirectory;
};

inline constexpr std::chrono::seconds defaultStallLimit{60};
// The most requests DORVS_JOBS may put in flight at once.
inline constexpr int maxJobs = 32;

// The proxy that requests go through, decided once from the environment. libcurl is given
// this and nothing of its own: it reads no proxy variable.
struct ProxyRoute {
  // scheme://host[:port], without the user part, so that libcurl's texts never hold it.
  std::string url;
  // The user part, decoded; empty when the URL has none. Never printed.
  std::string user;
  std::string password;
  // host[:port] as the URL names it, for messages.
  std::string name;
  // The environment variable the URL came from.
  std::string variable;
};

// How requests reach the service, and how long any of their waits may last.
struct ConnectionSettings {
  TrustAnchors trust;
  std::chrono::seconds stallLimit = defaultStallLimit;
  // The proxy on the way to the service; none when requests go directly. A loopback
  // service is always reached directly, so the key never leaves the machine.
  std::optional<ProxyRoute> proxy;
  // How often a request that failed in a passing way is sent again (DORVS_RETRIES).
  int retries = 0;
  // How many requests may be in flight at once (DORVS_JOBS). With one, requests go one
  // after another over HTTP/1.1; with more, over HTTP/2 when the service offers it.
  int jobs = 1;
  // The places searched in vain for the system's bundle of certificate authorities.
  std::vector<std::string> bundlesSought;
};

// What becomes of a file whose object the service already holds with the same bytes.
enum class UnchangedFiles { send, skip };

// Every setting of the tool, read and checked once.
struct ClientSettings {
  ServiceSettings service;
  ConnectionSettings connection;
  UnchangedFiles unchanged = UnchangedFiles::send;
};

// Looks up an environment variable; absent when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Returns the process's own environment.
Environment processEnvironment();

// Reads a whole number from the variable: digits only, leading zeros allowed, from lowest to
// highest; unsetValue when the variable is not set. Throws SettingsError naming the variable,
// the range and unsetValue, and never repeating the value.
long readWholeNumber(const Environment& environment, std::string_view name, long lowest,
                     long highest, long unsetValue, std::string_view unit);

// Reads DORVS_BASE_URL, DORVS_API_KEY, DORVS_STALL_SECONDS, DORVS_RETRIES, DORVS_JOBS,
// DORVS_SKIP_UNCHANGED, the trust anchors and the proxy variables, and checks them; throws
// SettingsError naming the variable and what is wrong.
ClientSettings readClientSettings(const Environment& environment);

} // namespace dorvs
