#pragma once

#include "common/environment.hpp"
#include "http/connection_settings.hpp"
#include "storage/resumable_settings.hpp"

#include <string>

namespace dorvs {

// The two settings of the service. Never printed: apiKey is a secret.
struct ServiceSettings {
  std::string baseUrl;
  std::string apiKey;
};

// What becomes of a file whose object the service already holds with the same bytes.
enum class UnchangedFiles { send, skip };

// Every setting of the tool, read and checked once: the bucket's own and the transport's.
struct ClientSettings {
  ServiceSettings service;
  ConnectionSettings connection;
  UnchangedFiles unchanged = UnchangedFiles::send;
  ResumableSettings resumable;
};

// Reads DORVS_BASE_URL, DORVS_API_KEY, DORVS_STALL_SECONDS, DORVS_RETRIES, DORVS_JOBS,
// DORVS_SKIP_UNCHANGED, DORVS_RESUMABLE, DORVS_CHUNK_MIB, the trust anchors and the proxy
// variables, and checks them; throws SettingsError naming the variable and what is wrong.
ClientSettings readClientSettings(const Environment& environment);

} // namespace dorvs
