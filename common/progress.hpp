#pragma once

#include <cstdint>
#include <string_view>

namespace dorvs {

// How far the request for one file has come.
struct RequestProgress {
  std::string_view path;
  std::uint64_t fileBytesSent = 0;
  std::uint64_t fileBytesTotal = 0;
};

// How far a run with several requests in flight has come, over all its files.
struct RunProgress {
  std::uint64_t filesDone = 0; // files whose requests have ended, stored or not
  std::uint64_t filesTotal = 0;
  std::uint64_t bytesSent = 0; // file bytes sent and acknowledged, over all files
  std::uint64_t bytesTotal = 0;
  bool totalsKnown = true; // false while the run's paths are still being read: no totals yet
};

// Watches the requests of a run, for a person at a terminal. Called on the run's own thread,
// several times a second while a request runs and at least once a second while it waits.
class ProgressObserver {
public:
  virtual ~ProgressObserver() = default;

  // Reports how far the request for a file has come.
  virtual void requestProgress(const RequestProgress& progress) = 0;
  // Reports that the request has ended, with its response or failed.
  virtual void requestEnded() = 0;
  // Reports how far the whole run has come; with several requests in flight this is called,
  // several times a second, in place of requestProgress and requestEnded.
  virtual void runProgress(const RunProgress& progress) = 0;
  // Reports that the run's requests are over, however they ended.
  virtual void runEnded() = 0;
};

} // namespace dorvs
