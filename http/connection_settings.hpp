#pragma once

#include "common/environment.hpp"
#include "http/loopback.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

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
  // Whether each try's end is told on the error stream, one line each (DORVS_TRACE).
  bool trace = false;
  // The places searched in vain for the system's bundle of certificate authorities.
  std::vector<std::string> bundlesSought;
};

// Reads the trust anchors, DORVS_STALL_SECONDS, DORVS_RETRIES, DORVS_JOBS, DORVS_TRACE and
// the proxy variables, in that order, for requests to host (without brackets) over scheme; throws
// SettingsError naming the variable and what is wrong.
ConnectionSettings readConnectionSettings(const Environment& environment, std::string_view scheme,
                                          const std::string& host, Loopback loopback);

} // namespace dorvs
