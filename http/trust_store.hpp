#pragma once

#include "http/connection_settings.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dorvs {

// Returns where systems keep their bundle of certificate authorities, in the order tried.
std::vector<std::string> systemBundlePlaces();

// Returns the bundle libcurl reads when told none; absent when it has none of its own.
std::optional<std::string> libraryBundle();

// Returns the first of places that is a file this process can open for reading.
std::optional<std::string> firstReadableFile(const std::vector<std::string>& places);

// Completes the trust anchors that the environment named in connection. When it named none
// and libcurl's own bundle cannot be read, names the first readable bundle of places; when
// there is none either, records every place tried in bundlesSought, for the message of a
// failed verification.
void addSystemBundle(ConnectionSettings& connection, const std::optional<std::string>& library,
                     const std::vector<std::string>& places);

// Completes the trust anchors from libcurl's own bundle and the system's places.
void addSystemBundle(ConnectionSettings& connection);

} // namespace dorvs
