#pragma once

#include "common/progress.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace dorvs {

// Sums the progress of the requests in flight into the run's own: files done out of all,
// and file bytes sent out of all, which it reports to the observer it wraps.
class RunTally final : public ProgressObserver {
public:
  // Reports to observer, which must outlive the tally.
  explicit RunTally(ProgressObserver& observer) : observer_(observer) {}

  // Sets the run's totals: its files and their bytes. What is done so far stays counted.
  void plan(std::uint64_t files, std::uint64_t bytes);
  // Leaves the run's totals unknown, while its paths are still being read, until plan sets
  // them: the files done and the bytes sent are told alone.
  void planWithoutTotals();
  // Counts the file path, of the given size, as done, whatever became of it.
  void pathEnded(const std::string& path, std::uint64_t size);
  // Tells the observer that the run's requests are over.
  void finish();

  // Takes the progress of one request among those in flight.
  void requestProgress(const RequestProgress& progress) override;
  // Ignores the end of a request: a path's end counts, once its last request is over.
  void requestEnded() override {}
  // Passes the run's progress on.
  void runProgress(const RunProgress& progress) override { observer_.runProgress(progress); }
  // Passes the run's end on.
  void runEnded() override { observer_.runEnded(); }

private:
  void report();

  ProgressObserver& observer_;
  RunProgress run_;
  std::uint64_t bytesOfEndedFiles_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> inFlight_; // bytes sent, by path
};

} // namespace dorvs
