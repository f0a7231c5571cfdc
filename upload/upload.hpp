#pragma once

#include "common/line_output.hpp"
#include "common/publish_outcome.hpp"
#include "storage/storage.hpp"

#include <string>
#include <vector>

namespace dorvs {

// Stores every path in the bucket, replacing an object that exists, one path at a time.
// Prints "Uploading {path}" (or "Unchanged {path}" for a file skipped as unchanged) and each
// refusal; any error but a refusal ends the loop.
PublishOutcome publishPaths(BucketClient& client, const std::vector<std::string>& paths,
                            UnchangedFiles unchanged, LineOutput& out);

// Sets up the client from the environment's settings, then publishes the paths, reporting
// each request's progress to observer when one is given and each new try of a request to
// notices. Throws SettingsError before anything is sent when a setting is missing or
// malformed.
PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer = nullptr,
                                              NoticeSink notices = {});

} // namespace dorvs
