/*
 * Keeps the latest byte count of each path in flight beside a sum for ended paths, and reports
 * both as one total after each change.
 */
#include "upload/run_tally.hpp"

#include <algorithm>

namespace dorvs {

void RunTally::plan(std::uint64_t files, std::uint64_t bytes) {
  run_ = RunProgress{0, files, 0, bytes};
  bytesOfEndedFiles_ = 0;
  inFlight_.clear();
  report();
}

void RunTally::pathEnded(const std::string& path, std::uint64_t size) {
  // Dropped before its full size is added below, so its bytes are not counted twice.
  inFlight_.erase(path);
  ++run_.filesDone;
  bytesOfEndedFiles_ += size;
  report();
}

void RunTally::finish() {
  observer_.runEnded();
}

void RunTally::requestProgress(const RequestProgress& progress) {
  const auto found = inFlight_.find(progress.path);
  if (found == inFlight_.end()) {
    inFlight_.emplace(std::string(progress.path), progress.fileBytesSent);
  } else {
    // Overwrites, as counts are running totals: 30 then 50 gives 50, not 80.
    found->second = progress.fileBytesSent;
  }
  report();
}

void RunTally::report() {
  std::uint64_t sent = bytesOfEndedFiles_;
  for (const auto& [path, bytes] : inFlight_) {
    sent += bytes;
  }
  // A file that grew since the totals were taken never pushes the sum past them.
  run_.bytesSent = std::min(sent, run_.bytesTotal);
  observer_.runProgress(run_);
}

} // namespace dorvs
