/*
 * Gathers the connection settings from the environment, starting from the struct's defaults. Trust
 * anchors come first, then the numeric limits, then the proxy, which also depends on the scheme,
 * the host and whether that is a loopback. The order decides which variable is reported when
 * several are wrong.
 */
#include "http/connection_settings.hpp"

#include "http/proxy_choice.hpp"
#include "http/trust_store.hpp"

namespace dorvs {
namespace {

constexpr std::string_view stallSecondsName = "DORVS_STALL_SECONDS";
constexpr std::string_view retriesName = "DORVS_RETRIES";
constexpr std::string_view jobsName = "DORVS_JOBS";

// A variable that is set but empty counts as unset, so it is not taken for a certificate path.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

ConnectionSettings readConnectionSettings(const Environment& environment, std::string_view scheme,
                                          const std::string& host, Loopback loopback) {
  ConnectionSettings connection;
  connection.trust = {nonEmpty(environment("SSL_CERT_FILE")),
                      nonEmpty(environment("SSL_CERT_DIR"))};
  addSystemBundle(connection);
  connection.stallLimit = std::chrono::seconds(readWholeNumber(
      environment, stallSecondsName, 1, 3600, defaultStallLimit.count(), "seconds"));
  connection.retries =
      static_cast<int>(readWholeNumber(environment, retriesName, 0, 10, 0, "tries"));
  // The upper bound is maxJobs, so the cast to int cannot lose anything.
  connection.jobs =
      static_cast<int>(readWholeNumber(environment, jobsName, 1, maxJobs, 1, "requests in flight"));
  connection.proxy = chooseProxy(environment, scheme, host, loopback);
  return connection;
}

} // namespace dorvs
