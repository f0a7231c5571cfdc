#pragma once

#include "files/file_source.hpp"
#include "files/path_input.hpp"
#include "storage/bucket_client.hpp"
#include "upload/folder_listings.hpp"
#include "upload/path_record.hpp"
#include "upload/resumable_path.hpp"
#include "upload/run_tally.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace dorvs {

// One thing to tell of a path, a line's worth, handed out in argument order.
struct PathNote {
  enum class Kind {
    uploading,    // its file is being sent
    unchanged,    // the service holds it byte for byte, so nothing is sent
    replacing,    // its object exists, so the file is sent again to replace it
    refused,      // the service or the tool refused it, as text says
    failed,       // the run ends on it, with failure
    wouldUpload,  // a dry run: its file would be sent to make its object
    wouldReplace, // a dry run: its file would be sent to replace its object
  };

  Kind kind;
  std::string path;
  std::string text;
  std::exception_ptr failure;
};

// How far ahead of the first path not yet told a publication reads its input: at most this
// many paths, and at most this many bytes of their names (always one path at least). Four
// pages of a folder's listing (1,000 objects a page), so that paths can be decided well
// before they start, and far more than the most jobs; a path held costs some hundreds of
// bytes and its name three times over, so the window stays within a few MiB whatever the
// input's length.
inline constexpr std::size_t readAheadPaths = 4096;
inline constexpr std::size_t readAheadBytes = 1024 * 1024;

// The paths a publication reads as it goes, after those it was given, and how far ahead.
struct PathsToRead {
  PathInput& input;
  std::size_t aheadPaths = readAheadPaths;
  std::size_t aheadBytes = readAheadBytes;
};

// The service refused the dry run's listing that proves the key. Its what() is
// "{the service's message}; check DORVS_API_KEY and DORVS_BASE_URL".
class KeyRefusedError : public std::runtime_error {
public:
  explicit KeyRefusedError(const std::string& message);
};

// Publishes a list of paths through a bucket client, with as many paths in flight as the
// client's jobs, and hands out what becomes of each path in argument order. A path is sent as
// its own requests: when unchanged files are skipped, its folder's listing tells what the
// service holds (a HEAD asks where no listing can tell); otherwise a HEAD first when the file
// is large; then a POST, and a PUT in its place when the object exists. With one job, a path's
// notes are handed out as they come; with more, once the path has ended. Paths read from an
// input come after those given, each held from its reading until its notes are handed out, in
// a window of a bounded size; the input is read as far as the window has room and only when
// it has something to read, together with the requests in flight. A failure ends the run,
// and the failure told is the first in argument order: the paths before it go on to their
// own end (a failure among them becomes the one told); of the paths after it, none starts,
// those whose body has not gone out whole are dropped, and only those the service stored
// are told of. A path of the input that cannot be read is such a failure; the input itself
// failing ends the run once the paths read before have ended, with its FileReadError.
class Publication {
public:
  // Takes the paths; sends nothing until the first outcome is asked for. The client must
  // outlive the publication. With more than one job, the run's progress is summed by tally,
  // when given: the observer of the client's requests.
  // Files that resumable covers go by resumable uploads, when given; it must outlive the
  // publication. The paths of more, when given, come after those; its input must outlive the
  // publication. Every path read, and its record once it ends, go to records when given; it
  // must outlive the publication. As a dry run (mode), the first outcome asked for throws
  // KeyRefusedError when the service refuses the key.
  Publication(BucketRequests& client, const std::vector<std::string>& paths,
              RunTally* tally = nullptr, ResumableRun* resumable = nullptr,
              const PathsToRead* more = nullptr, PathRecords* records = nullptr,
              PublicationMode mode = PublicationMode::publish);
  // Drops the requests still in flight.
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Returns the next note, running the requests until it is known; absent once every note
  // to hand out has been.
  std::optional<PathNote> next();

private:
  struct PathRun;

  // Where a path stands. It starts waiting; while asking, creating, replacing or resuming,
  // one request of it (or its resumable upload) is in flight; it ends in one of the last
  // four, which no event leaves:
  //
  //   waiting   -> listing | asking | creating | replacing | resuming | refused | failed
  //                (| dropped: never started, after the failed path)
  //   listing   -> stored (unchanged) | asking | creating | replacing | resuming | dropped
  //   asking    -> stored (unchanged) | creating | replacing | resuming | failed | dropped
  //   creating  -> replacing (the object exists) | resuming | stored | refused | failed
  //                | dropped
  //   replacing, resuming -> stored | refused | failed | dropped
  enum class PathState {
    waiting,   // not started
    listing,   // its folder's listing is to tell what the service holds, or has told it and
               // the path waits for a job's place to act on it
    asking,    // its HEAD asks whether, and what, the service holds
    creating,  // its POST is in flight
    replacing, // its PUT is in flight
    resuming,  // its resumable upload runs
    stored,    // the service holds the file, sent or left alone as unchanged
    refused,   // the service or the tool refused it
    failed,    // the run ends on it
    dropped,   // the run stopped before it ended, and it is never told
  };

  // The events that move a path on (advance).
  struct Start {};         // the path may start
  struct EarlierFailed {}; // a path before it failed
  struct RequestsGone {};  // its request was dropped when the run stopped
  struct PageArrived {};   // a page of a folder's listing arrived, or a listing failed
  using PathEvent =
      std::variant<Start, Asked, SendEnd, ResumableEnd, EarlierFailed, RequestsGone, PageArrived>;

  void pathRead(PathRun& run);
  void decideFromListing(PathRun& run);
  void leaveListing(PathRun& run);
  void askAbout(PathRun& run);
  void keepUnchanged(PathRun& run);
  void pagesArrived();
  std::size_t requestsInFlight() const;
  bool holdsUnchanged(const PathRun& run, const std::optional<StoredObject>& stored) const;

  void checkKey();
  bool dryRun() const { return mode_ == PublicationMode::dryRun; }
  bool tellsInPlace(const std::exception_ptr& failure, PathRun& run);
  void checkEveryFile();
  PathRun& runAt(std::size_t index) const;
  std::size_t pathsHeld() const;
  void releaseHandedOut();
  bool inputOpen() const;
  bool windowHasRoom() const;
  void hold(InputPath input);
  void readAhead();
  bool awaitInput();
  void runRequests();
  void planTotals();
  void fill();
  bool mayStart(const PathRun& run) const;
  void advance(PathRun& run, PathEvent event);
  void started(PathRun& run);
  void asked(PathRun& run, const std::optional<StoredObject>& stored);
  void sent(PathRun& run, SendEnd end);
  void send(PathRun& run, Sending sending);
  void resumableEnded(PathRun& run, ResumableEnd ended);
  void stopAfterFailure(PathRun& run);
  void settle(PathRun& run, PathState state);
  void fail(PathRun& run, std::exception_ptr failure);
  void refuseOutOfBucket(PathRun& run);
  bool afterFailure(const PathRun& run) const;
  static void note(PathRun& run, PathNote::Kind kind, std::string text = {});
  void recordEnd(PathRun& run);
  static std::string objectNameOf(const PathRun& run);
  void announce(PathRun& run);
  bool handedOut(const PathRun& run) const;

  BucketRequests& client_;
  RunTally* tally_;
  ResumableRun* resumable_;
  PathRecords* records_ = nullptr;
  PublicationMode mode_;
  // The paths held, from the first not handed out (firstHeld_) on, in argument order.
  std::deque<std::unique_ptr<PathRun>> runs_;
  std::size_t firstHeld_ = 0;
  std::size_t heldBytes_ = 0; // of the names of the paths held
  std::size_t givenPaths_ = 0;
  std::optional<PathsToRead> more_;
  std::exception_ptr inputFailure_;
  std::uint64_t plannedBytes_ = 0; // for the tally: of the paths sized so far
  bool totalsPlanned_ = false;
  std::size_t nextStart_ = 0;
  std::size_t nextOutcome_ = 0;
  std::size_t active_ = 0;
  bool checked_ = false;
  std::optional<std::size_t> failed_; // the first failed path, in argument order
  bool failureHandedOut_ = false;
  bool tallyFinished_ = false;
  // The objects of the paths in flight: a path waits while its object is being sent.
  std::multiset<std::string> objectsInFlight_;
  // When unchanged files are skipped: the listings of the paths' folders, and the paths in
  // the listing state, in argument order.
  std::unique_ptr<FolderListings> listings_;
  std::vector<PathRun*> listingRuns_;
};

} // namespace dorvs
