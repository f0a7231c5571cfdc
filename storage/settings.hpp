#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dorvs {

// The two settings of the tool. Never printed: apiKey is a secret.
struct ServiceSettings {
  std::string baseUrl;
  std::string apiKey;
};

// Where the certificates of private authorities are, beside the system's own.
struct TrustAnchors {
  std::optional<std::string> caFile;
  std::optional<std::string> caDirectory;
};

// Looks up an environment variable; absent when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Returns the process's own environment.
Environment processEnvironment();

// Reads DORVS_BASE_URL and DORVS_API_KEY and checks them; throws SettingsError.
ServiceSettings readServiceSettings(const Environment& environment);

// Checks both settings; throws SettingsError naming the setting and what is wrong.
void checkServiceSettings(const ServiceSettings& settings);

// Reads SSL_CERT_FILE and SSL_CERT_DIR; empty values count as unset.
TrustAnchors readTrustAnchors(const Environment& environment);

} // namespace dorvs
