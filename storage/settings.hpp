#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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

// Whether requests may go through the proxy the environment names.
enum class ProxyUse { never, fromEnvironment };

// How requests reach the service, and how long any of their waits may last.
struct ConnectionSettings {
  TrustAnchors trust;
  std::chrono::seconds stallLimit = defaultStallLimit;
  // A loopback service is reached directly, so the key never leaves the machine.
  ProxyUse proxy = ProxyUse::fromEnvironment;
  // The proxy the environment names, as host and port without credentials, for messages.
  std::optional<std::string> proxyName;
  // How often a request that failed in a passing way is sent again (DORVS_RETRIES).
  int retries = 0;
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

// Reads DORVS_BASE_URL, DORVS_API_KEY, DORVS_STALL_SECONDS, DORVS_RETRIES,
// DORVS_SKIP_UNCHANGED, the trust anchors and the proxy variables, and checks them; throws
// SettingsError naming the variable and what is wrong.
ClientSettings readClientSettings(const Environment& environment);

} // namespace dorvs
