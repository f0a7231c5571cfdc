/*
 * Keeps one progress record for the whole run and sends it on after each change, adding the sizes
 * of ended files to the latest byte counts of those in flight.
 */
#include "upload/run_tally.hpp"

#include <algorithm>

namespace dorvs {

void RunTally::plan(std::uint64_t files, std::uint64_t bytes) {
  run_.filesTotal = files;
  run_.bytesTotal = bytes;
  run_.totalsKnown = true;
  report();
}

void RunTally::planWithoutTotals() {
  run_.filesTotal = 0;
  run_.bytesTotal = 0;
  run_.totalsKnown = false;
  report();
}

void RunTally::pathEnded(const std::string& path, std::uint64_t size) {
  // The partial count gives way to the full size, so no byte counts twice: 300 of 1000 sent
  // becomes 1000.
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
    // Replaced, not added: the count covers the request so far, and a new try may lower it.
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
  run_.bytesSent = run_.totalsKnown ? std::min(sent, run_.bytesTotal) : sent;
  observer_.runProgress(run_);
}

} // namespace dorvs
