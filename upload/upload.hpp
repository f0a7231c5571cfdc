#pragma once

#include "common/line_output.hpp"
#include "common/publish_outcome.hpp"
#include "storage/storage.hpp"

#include <string>
#include <vector>

namespace dorvs {

// Stores every path in the bucket, replacing an object that exists, and prints each path's
// lines in argument order: "Uploading {path}" (or "Unchanged {path}" for a file skipped as
// unchanged), the fall-back to replacing and each refusal. Any error but a refusal ends the
// run, and is thrown once the lines of the paths stored after it are printed.
PublishOutcome publishPaths(BucketClient& client, const std::vector<std::string>& paths,
                            LineOutput& out);

// Sets up the client from the environment's settings, then publishes the paths, reporting
// each request's progress to observer when one is given and each new try of a request to
// notices. Throws SettingsError before anything is sent when a setting is missing or
// malformed.
PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer = nullptr,
                                              NoticeSink notices = {});

} // namespace dorvs
