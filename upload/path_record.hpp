#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dorvs {

// How a publication runs: sending what it decides, or, as a dry run, only telling it. A dry
// run first proves the key with one listing of one object, then asks and lists as a run
// would, and sends no object, makes or removes no upload and touches no record: each path
// would be uploaded, replaced or left unchanged, or is refused, a file that cannot be read
// among the refusals, and the run goes on.
enum class PublicationMode { publish, dryRun };

// What became of a path, once and for all; a dry run's paths would upload or would replace
// where a run's are uploaded or replaced.
enum class PathOutcome {
  uploaded,
  replaced,
  unchanged,
  refused,
  failed,
  notStarted,
  interrupted,
  wouldUpload,
  wouldReplace
};

// The record of one path's end, as a report of the run tells it. Absent: nothing to say.
struct PathRecord {
  std::size_t index = 0; // in the order the paths were read
  std::string path;
  std::optional<std::string> object; // its object's name, dot segments resolved
  PathOutcome outcome = PathOutcome::notStarted;
  std::optional<int> status;          // of the path's last response
  std::optional<std::string> message; // a refusal's or a failure's text
  std::optional<std::uint64_t> size;  // of its file, once opened
  std::optional<int> tries;           // requests that carried its file, free resends aside
  std::optional<bool> resumed;        // whether it went on from an earlier run's upload
  bool byChunks = false;              // sent by a resumable upload: a chunk on each try
  std::optional<double> seconds;      // from its start to its end
  std::optional<std::uint64_t> bytes; // filled in by the report, from the progress it counts
};

// Takes the paths of a run as it reads them and their records as they end, in any order;
// each path read ends once.
class PathRecords {
public:
  virtual ~PathRecords() = default;

  virtual void pathRead(std::size_t index, const std::string& path) = 0;
  // The path's file was opened, for its object: what a path not ended can still tell.
  virtual void pathOpened(std::size_t /*index*/, const std::string& /*object*/,
                          std::uint64_t /*size*/) {}
  virtual void pathEnded(PathRecord record) = 0;
};

} // namespace dorvs
