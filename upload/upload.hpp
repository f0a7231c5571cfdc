#pragma once

#include "common/line_output.hpp"
#include "storage/storage.hpp"

#include <string>
#include <vector>

namespace dorvs {

enum class PublishOutcome { allStored, someRefused };

// Stores every path in the bucket, replacing an object that exists, one path at a time.
// Prints "Uploading {path}" and each refusal; any error but a refusal ends the loop.
PublishOutcome publishPaths(BucketClient& client, const std::vector<std::string>& paths,
                            LineOutput& out);

// Sets up the client from the environment's settings, then publishes the paths.
// Throws SettingsError before anything is sent when a setting is missing or malformed.
PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out);

} // namespace dorvs
