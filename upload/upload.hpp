#pragma once

#include "common/line_output.hpp"
#include "common/progress.hpp"
#include "common/publish_outcome.hpp"
#include "storage/bucket_client.hpp"
#include "upload/resumable_path.hpp"
#include "upload/run_report.hpp"
#include "upload/run_tally.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorvs {

struct PathsToRead;
enum class PublicationMode;

// The failure of a path that ends the run. Its what() names the path first, then the
// failure's diagnostic: "{path}: {diagnostic}".
class PathFailedError : public std::runtime_error {
public:
  PathFailedError(const std::string& path, const std::exception& failure);
};

// Stores every path in the bucket, replacing an object that exists, and prints each path's
// lines in argument order: "Uploading {path}" (or "Unchanged {path}" for a file skipped as
// unchanged), the fall-back to replacing and each refusal. Any error but a refusal ends the
// run, and is thrown, as the PathFailedError of its path, once the lines of the paths stored
// after it are printed. With more
// than one job, the run's progress is summed by tally, when given: the observer of the
// client's requests.
// The paths of more, when given, are read as the run goes and published after those. Each
// path read, and its record once it ends, go to records when given.
// As a dry run (mode), a path's lines are "Would upload {path}", "Would replace {path}" or
// "Unchanged {path}", or its refusal; a file that cannot be read is told as one.
PublishOutcome publishPaths(BucketRequests& client, const std::vector<std::string>& paths,
                            LineOutput& out, RunTally* tally = nullptr,
                            ResumableRun* resumable = nullptr, const PathsToRead* more = nullptr,
                            PathRecords* records = nullptr, PublicationMode mode = {});

// Sets up the client from the environment's settings, then publishes the paths and, after
// them, those of the input DORVS_PATHS_FROM names, reporting each request's progress to
// observer when one is given and each new try of a request to notices; DORVS_DRY_RUN=1 makes
// it a dry run. Throws SettingsError before anything is sent when a setting is missing or
// malformed, or the input cannot be opened. The report, when given, is told of every path,
// request and the run's end.
PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer = nullptr,
                                              NoticeSink notices = {}, RunReport* report = nullptr);

} // namespace dorvs
