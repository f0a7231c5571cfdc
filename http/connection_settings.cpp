/*
 * Builds the ConnectionSettings for one service from environment variables. Values are read one
 * after another, and the first bad one ends the reading with an exception, so the caller gets
 * complete settings or none. The proxy is chosen last, as it alone depends on the scheme, the host
 * and whether that is a loopback.
 */
#include "http/connection_settings.hpp"

#include "common/settings_error.hpp"
#include "http/proxy_choice.hpp"
#include "http/trust_store.hpp"

namespace dorvs {
namespace {

constexpr std::string_view stallSecondsName = "DORVS_STALL_SECONDS";
constexpr std::string_view retriesName = "DORVS_RETRIES";
constexpr std::string_view jobsName = "DORVS_JOBS";
constexpr std::string_view traceName = "DORVS_TRACE";

// Makes a variable that is set but empty count as unset, so an empty path does not become a trust
// anchor.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// DORVS_TRACE: 1 turns the trace on; 0, empty or unset leaves it off.
bool traceWanted(const Environment& environment) {
  const auto value = environment(std::string(traceName));
  if (!value || value->empty() || *value == "0") {
    return false;
  }
  if (*value == "1") {
    return true;
  }
  // Any other text, such as "true" or "01", is refused instead of being taken as on or off.
  throw SettingsError(std::string(traceName) +
                      " must be 1 (a line on the error stream for each try), or 0 or empty (none)");
}

} // namespace

ConnectionSettings readConnectionSettings(const Environment& environment, std::string_view scheme,
                                          const std::string& host, Loopback loopback) {
  ConnectionSettings connection;
  connection.trust = {nonEmpty(environment("SSL_CERT_FILE")),
                      nonEmpty(environment("SSL_CERT_DIR"))};
  // Must follow the assignment above, which replaces trust as a whole.
  addSystemBundle(connection);
  connection.stallLimit = std::chrono::seconds(readWholeNumber(
      environment, stallSecondsName, 1, 3600, defaultStallLimit.count(), "seconds"));
  connection.retries =
      static_cast<int>(readWholeNumber(environment, retriesName, 0, 10, 0, "tries"));
  connection.jobs =
      static_cast<int>(readWholeNumber(environment, jobsName, 1, maxJobs, 1, "requests in flight"));
  connection.trace = traceWanted(environment);
  connection.proxy = chooseProxy(environment, scheme, host, loopback);
  return connection;
}

} // namespace dorvs
