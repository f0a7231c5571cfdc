#include "upload/publication.hpp"

#include "common/diagnostic.hpp"
#include "files/file_read_error.hpp"
#include "storage/dot_segments.hpp"
#include "storage/errors.hpp"
#include "storage/stored_content.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace dorvs {
namespace {

// Returns the URL of the object path names; absent for a path that leads out of the bucket.
std::optional<std::string> objectOf(const BucketRequests& client, const std::string& path) {
  try {
    return client.objectUrlOf(path);
  } catch (const OutsideBucketError&) {
    return std::nullopt;
  }
}

// How long one round of waiting for the input lasts while nothing else is to be done.
constexpr auto inputWaitRound = std::chrono::seconds(1);
// The most pieces of the input one look reads, so that a look ends however fast it comes.
constexpr std::size_t piecesPerLook = 16;
// What a path of the input that is too long to hold whole shows after its start.
constexpr std::string_view cutPathEnd = "...";

// Returns the size of the file path names, or 0 when it cannot be told: only for the totals
// of the progress line, which the path's own opening corrects.
std::uint64_t sizeForTotals(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Returns the text of a failure, as its diagnostic tells it.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return diagnosticText(error);
  } catch (...) {
    return "unknown error";
  }
}

// What a dry run's refused key is told with: the two settings that make the key's request.
constexpr std::string_view keyHint = "; check DORVS_API_KEY and DORVS_BASE_URL";

// Returns whether a listing's failure is the service refusing it for good (a bad key, a base
// URL that leads elsewhere), not a fault that may pass or no answer at all.
bool refusedForGood(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageError& error) {
    const auto& code = error.statusCode();
    return !code.empty() && code.front() != '5' && code != "429" && code != "408";
  } catch (...) {
    return false;
  }
}

template <class... Handlers> struct Overloaded : Handlers... { using Handlers::operator()...; };
// Spelled out for compilers without deduction of aggregates' template arguments (clang 14).
template <class... Handlers> Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace

KeyRefusedError::KeyRefusedError(const std::string& message)
    : std::runtime_error(message + std::string(keyHint)) {}

struct Publication::PathRun {
  PathRun(std::size_t place, std::string name, std::optional<std::string> objectUrl,
          bool cut = false)
      : index(place), path(std::move(name)), object(std::move(objectUrl)), tooLong(cut) {}

  bool ended() const {
    return state == PathState::stored || state == PathState::refused ||
           state == PathState::failed || state == PathState::dropped;
  }

  std::size_t index; // in argument order
  std::string path;
  std::optional<std::string> object;
  bool tooLong = false; // read from the input over the longest path: path is its start
  PathState state = PathState::waiting;
  RequestTicket ticket = 0; // of its request, while asking, creating or replacing
  std::vector<PathNote> notes;
  std::size_t handed = 0;
  bool announced = false;         // its first line is among the notes
  std::optional<FileSource> file; // opened once, for every request of the path
  std::uint64_t size = 0;
  std::unique_ptr<ResumablePath> resumable; // while resuming
  // When unchanged files are skipped: its object's name, whether its folder's listings still
  // count it among the paths to decide, and what a listing told of it, while it waits for a
  // job's place to act on it.
  std::string objectName;
  bool undecided = false;
  std::optional<ListingDecision> told;
  // For the path's record: when it started, its last response's status, the requests that
  // carried its file, whether its resumable upload went on from an earlier run's.
  std::optional<std::chrono::steady_clock::time_point> startedAt;
  std::optional<int> status;
  int tries = 0;
  std::optional<bool> resumed;
  bool sized = false; // its file was opened
};

Publication::Publication(BucketRequests& client, const std::vector<std::string>& paths,
                         RunTally* tally, ResumableRun* resumable, const PathsToRead* more,
                         PathRecords* records, PublicationMode mode)
    : client_(client), tally_(tally), resumable_(resumable), records_(records), mode_(mode),
      givenPaths_(paths.size()) {
  if (client.unchanged() == UnchangedFiles::skip) {
    listings_ =
        std::make_unique<FolderListings>(client, [this](const std::string&) { pagesArrived(); });
  }
  for (const auto& path : paths) {
    runs_.push_back(std::make_unique<PathRun>(runs_.size(), path, objectOf(client, path)));
    heldBytes_ += path.size();
    pathRead(*runs_.back());
  }
  if (more != nullptr) {
    more_.emplace(*more);
  }
}

// A path entered the run: its folder's listing is to decide it, once it is reached.
void Publication::pathRead(PathRun& run) {
  if (records_ != nullptr) {
    records_->pathRead(run.index, run.path);
  }
  if (listings_ && run.object) {
    run.objectName = resolveDotSegments(run.path).value_or(run.path);
    run.undecided = true;
    listings_->pathRead(run.objectName);
  }
}

Publication::~Publication() {
  client_.dropAll();
  if (tally_ != nullptr && !tallyFinished_) {
    tally_->finish();
  }
}

std::optional<PathNote> Publication::next() {
  if (!checked_) {
    checked_ = true;
    if (dryRun()) {
      checkKey();
    }
    if (client_.jobs() > 1) {
      checkEveryFile();
    }
    readAhead();
  }
  // With one job, a path's lines go out as they come, the first before its file is sent.
  const bool asTheyCome = client_.jobs() == 1;
  while (nextOutcome_ < pathsHeld() || awaitInput()) {
    if (nextOutcome_ == pathsHeld()) {
      continue; // waited for the input
    }
    auto& run = runAt(nextOutcome_);
    if (run.handed < run.notes.size() && ((run.ended() && handedOut(run)) || asTheyCome)) {
      auto& told = run.notes[run.handed++];
      failureHandedOut_ = failureHandedOut_ || told.kind == PathNote::Kind::failed;
      return std::move(told);
    }
    if (run.ended()) {
      ++nextOutcome_;
      releaseHandedOut();
    } else if (run.state == PathState::waiting && failed_) {
      run.state = PathState::dropped; // never started: it comes after the failed path
      recordEnd(run);
    } else if (run.state == PathState::waiting) {
      fill();
    } else if (client_.inFlight() == 0 && run.state == PathState::listing) {
      fill(); // a job's place is free to act on what its listing told
      if (client_.inFlight() == 0 && run.state == PathState::listing) {
        advance(run, RequestsGone{});
      }
    } else if (client_.inFlight() == 0) {
      advance(run, RequestsGone{}); // its request was dropped when the run stopped
    } else {
      runRequests();
      fill();
    }
  }
  if (tally_ != nullptr && !tallyFinished_) {
    tallyFinished_ = true;
    tally_->finish();
  }
  return std::nullopt;
}

Publication::PathRun& Publication::runAt(std::size_t index) const {
  return *runs_[index - firstHeld_];
}

// Returns how many paths have been taken in: those given, and those read so far.
std::size_t Publication::pathsHeld() const {
  return firstHeld_ + runs_.size();
}

// Lets go of the paths whose notes have all been handed out.
void Publication::releaseHandedOut() {
  while (firstHeld_ < nextOutcome_) {
    heldBytes_ -= runs_.front()->path.size();
    runs_.pop_front();
    ++firstHeld_;
  }
}

// Returns whether paths may still come from the input: it has not ended, failed, nor has
// the run stopped.
bool Publication::inputOpen() const {
  return more_ && !inputFailure_ && !failed_ && !more_->input.ended();
}

bool Publication::windowHasRoom() const {
  return runs_.empty() || (runs_.size() < more_->aheadPaths && heldBytes_ < more_->aheadBytes);
}

void Publication::hold(InputPath input) {
  auto path = std::move(input.path);
  if (input.tooLong) {
    path += cutPathEnd;
  }
  auto object = objectOf(client_, path);
  heldBytes_ += path.size();
  runs_.push_back(
      std::make_unique<PathRun>(pathsHeld(), std::move(path), std::move(object), input.tooLong));
  pathRead(*runs_.back());
}

// Takes the input's next paths in, as far as the window has room, reading only what is there
// to read now. A read that fails ends the input; the run ends on it once the paths before
// have.
void Publication::readAhead() {
  for (std::size_t pieces = 0; inputOpen() && windowHasRoom();) {
    if (auto path = more_->input.take()) {
      hold(std::move(*path));
      continue;
    }
    if (more_->input.ended() || pieces == piecesPerLook ||
        !more_->input.waitReadable(std::chrono::milliseconds(0))) {
      break;
    }
    try {
      more_->input.readPiece();
    } catch (...) {
      inputFailure_ = std::current_exception();
    }
    ++pieces;
  }
  if (more_ && more_->input.ended() && !totalsPlanned_) {
    planTotals();
  }
}

// Every path held has been told: waits for the input's next path, one round, and returns
// true; returns false when no more will come, or throws the input's failure.
bool Publication::awaitInput() {
  if (!inputOpen()) {
    if (inputFailure_ && !failed_) {
      std::rethrow_exception(inputFailure_);
    }
    return false;
  }
  const bool readable = client_.inFlight() > 0
                            ? client_.runUntilOneEndsOrReadable(more_->input.descriptor())
                            : more_->input.waitReadable(inputWaitRound);
  if (readable) {
    readAhead();
  }
  return true;
}

// Runs the requests in flight until one ends, or the input has something for the window.
void Publication::runRequests() {
  if (inputOpen() && windowHasRoom()) {
    if (client_.runUntilOneEndsOrReadable(more_->input.descriptor())) {
      readAhead();
    }
  } else {
    client_.runUntilOneEnds();
  }
}

// The input has ended: the progress line gets its totals, the files not started yet sized by
// their names.
void Publication::planTotals() {
  totalsPlanned_ = true;
  if (tally_ == nullptr) {
    return;
  }
  auto bytes = plannedBytes_;
  for (auto index = std::max(nextStart_, givenPaths_); index < pathsHeld(); ++index) {
    bytes += sizeForTotals(runAt(index).path);
  }
  tally_->plan(pathsHeld(), bytes);
}

// A dry run's proof of the key: one listing of one object at the bucket's top, by the older
// listing where list-v2 is not offered. It proves that the key may read, nothing more. Throws
// KeyRefusedError when the service refuses it, and the failure as it is when no answer tells.
void Publication::checkKey() {
  const auto listOne = [this](ListingKind kind) {
    std::optional<Listed> listed;
    client_.list(ListingAsk{kind, {}, {}, 0, 1},
                 [&listed](Listed page) { listed = std::move(page); });
    client_.runUntilOneEnds(); // the only request in flight: it ends here
    if (!listed) {
      throw std::logic_error("The listing that proves the key did not end");
    }
    return std::move(*listed);
  };
  auto listed = listOne(ListingKind::byCursor);
  if (listed.notAvailable) {
    listed = listOne(ListingKind::byOffset);
  }
  if (!listed.failure) {
    return;
  }
  if (refusedForGood(listed.failure)) {
    try {
      std::rethrow_exception(listed.failure);
    } catch (const StorageError& error) {
      throw KeyRefusedError(error.message());
    }
  }
  std::rethrow_exception(listed.failure);
}

// Opens the file of every path given once before the first request, so that a path that
// cannot be read ends the run with nothing sent, as it would have ended it with one job; sums
// their sizes. Of the paths before it, those refused without a request keep their lines. The
// paths of the input are opened as they are reached.
void Publication::checkEveryFile() {
  std::uint64_t bytes = 0;
  for (std::size_t index = 0; index < givenPaths_; ++index) {
    auto& run = runAt(index);
    if (!run.object) {
      continue; // refused without its file being read
    }
    try {
      bytes += FileSource(run.path).size();
    } catch (...) {
      if (dryRun()) {
        continue; // told in its place, as it is reached
      }
      for (std::size_t before = 0; before < index; ++before) {
        auto& earlier = runAt(before);
        if (earlier.object) {
          earlier.state = PathState::dropped;
        } else {
          refuseOutOfBucket(earlier);
          earlier.state = PathState::refused;
        }
        recordEnd(earlier);
      }
      announce(run);
      run.notes.push_back({PathNote::Kind::failed, run.path, {}, std::current_exception()});
      run.state = PathState::failed;
      recordEnd(run);
      failed_ = index;
      return;
    }
  }
  plannedBytes_ = bytes;
  if (tally_ == nullptr) {
    return;
  }
  if (more_) {
    tally_->planWithoutTotals(); // until the input has ended
  } else {
    totalsPlanned_ = true;
    tally_->plan(givenPaths_, bytes);
  }
}

void Publication::fill() {
  const auto jobs = static_cast<std::size_t>(client_.jobs());
  // Paths a listing told of act on it first, as job places free.
  for (auto* run : std::vector<PathRun*>(listingRuns_)) {
    if (run->told && run->state == PathState::listing && requestsInFlight() < jobs) {
      advance(*run, PageArrived{});
    }
  }
  // Paths start in argument order, so that none after a failed one ever starts.
  while (!failed_ && requestsInFlight() < jobs && listingRuns_.size() < jobs) {
    if (nextStart_ == pathsHeld()) {
      readAhead();
    }
    if (nextStart_ == pathsHeld() || !mayStart(runAt(nextStart_))) {
      break;
    }
    auto& run = runAt(nextStart_++);
    ++active_;
    if (run.object) {
      objectsInFlight_.insert(*run.object);
    }
    advance(run, Start{});
    if (!totalsPlanned_ && run.index >= givenPaths_) {
      plannedBytes_ += run.size; // of a path of the input, sized as its file was opened
    }
  }
  if (listings_ && !failed_) {
    listings_->startPages(jobs - std::min(jobs, requestsInFlight()));
  }
}

// The requests a job's place is taken by: those of the paths started, but not of those that
// wait on a listing, and the listings' pages.
std::size_t Publication::requestsInFlight() const {
  return active_ - listingRuns_.size() + (listings_ ? listings_->inFlight() : 0);
}

bool Publication::mayStart(const PathRun& run) const {
  // Two paths that name one object go in their order, as they would one after the other.
  return !run.object || objectsInFlight_.count(*run.object) == 0;
}

// The one way a path moves on: an event takes it from its state to the next, with the
// requests and notes that step asks for. What a step throws fails the path.
void Publication::advance(PathRun& run, PathEvent event) {
  try {
    std::visit(Overloaded{
                   [this, &run](Start) { started(run); },
                   [this, &run](Asked& response) { asked(run, response.stored); },
                   [this, &run](SendEnd& end) { sent(run, std::move(end)); },
                   [this, &run](ResumableEnd& end) { resumableEnded(run, std::move(end)); },
                   [this, &run](EarlierFailed) { stopAfterFailure(run); },
                   [this, &run](RequestsGone) { settle(run, PathState::dropped); },
                   [this, &run](PageArrived) { decideFromListing(run); },
               },
               event);
  } catch (...) {
    fail(run, std::current_exception());
  }
}

// waiting -> listing | asking | creating | resuming | refused
void Publication::started(PathRun& run) {
  run.startedAt = std::chrono::steady_clock::now();
  const bool skipping = client_.unchanged() == UnchangedFiles::skip;
  if (!skipping) {
    announce(run);
  }
  if (!run.object) {
    refuseOutOfBucket(run);
    settle(run, PathState::refused);
    return;
  }
  if (run.tooLong) {
    throw FileReadError(run.path, std::strerror(ENAMETOOLONG));
  }
  run.file.emplace(run.path);
  run.size = run.file->size();
  run.sized = true;
  if (records_ != nullptr) {
    records_->pathOpened(run.index, objectNameOf(run), run.size);
  }
  if (listings_) {
    run.state = PathState::listing;
    listingRuns_.push_back(&run);
    decideFromListing(run);
  } else if (skipping || dryRun() || run.size > askFirstAbove) {
    askAbout(run);
  } else {
    send(run, Sending::create);
  }
}

void Publication::askAbout(PathRun& run) {
  run.state = PathState::asking;
  run.ticket =
      client_.ask(run.path, {}, [this, &run](const Asked& response) { advance(run, response); });
}

// listing -> stored (unchanged) | asking | creating | replacing | resuming; or it waits on:
// for the page that tells of it, then for a job's place to act on what it told.
void Publication::decideFromListing(PathRun& run) {
  if (!run.told) {
    auto told = listings_->decide(run.objectName);
    if (told.kind == ListingDecision::Kind::wait) {
      return;
    }
    run.undecided = false;
    if (told.kind == ListingDecision::Kind::found && holdsUnchanged(run, told.stored)) {
      keepUnchanged(run);
      return;
    }
    run.told = std::move(told);
  }
  if (requestsInFlight() >= static_cast<std::size_t>(client_.jobs())) {
    return;
  }
  const auto told = std::move(*run.told);
  run.told.reset();
  leaveListing(run);
  switch (told.kind) {
  case ListingDecision::Kind::found:
    send(run, Sending::replace); // a stored object is replaced at once
    break;
  case ListingDecision::Kind::absent:
    send(run, Sending::create);
    break;
  default:
    askAbout(run);
    break;
  }
}

void Publication::leaveListing(PathRun& run) {
  const auto found = std::find(listingRuns_.begin(), listingRuns_.end(), &run);
  if (found != listingRuns_.end()) {
    listingRuns_.erase(found);
  }
}

// A page arrived: the paths that wait on a listing are decided again, in argument order.
void Publication::pagesArrived() {
  for (auto* run : std::vector<PathRun*>(listingRuns_)) {
    if (run->state == PathState::listing) {
      advance(*run, PageArrived{});
    }
  }
}

// asking -> stored (unchanged) | replacing | creating | resuming | dropped
void Publication::asked(PathRun& run, const std::optional<StoredObject>& stored) {
  if (afterFailure(run)) {
    settle(run, PathState::dropped);
    return;
  }
  if (stored) {
    run.status = 200;
  }
  if (holdsUnchanged(run, stored)) {
    keepUnchanged(run);
    return;
  }
  // A stored object is replaced at once; any other response, or none, sends the POST.
  send(run, stored ? Sending::replace : Sending::create);
}

// Returns whether the object stored holds the path's file unchanged, when such are skipped.
bool Publication::holdsUnchanged(const PathRun& run,
                                 const std::optional<StoredObject>& stored) const {
  return stored && client_.unchanged() == UnchangedFiles::skip &&
         compareWithFile(*run.file, *stored,
                         resumable_ != nullptr
                             ? resumable_->chunkSize()
                             : ResumableSettings{}.chunkSize) == SameContent::same;
}

void Publication::keepUnchanged(PathRun& run) {
  note(run, PathNote::Kind::unchanged);
  run.announced = true;
  settle(run, PathState::stored);
}

// creating | replacing -> stored | refused | failed | replacing | dropped
void Publication::sent(PathRun& run, SendEnd end) {
  run.tries += end.tries;
  if (end.response) {
    run.status = end.response->status();
  }
  const auto verdict =
      classifySend(end, run.state == PathState::creating ? Sending::create : Sending::replace);
  switch (verdict.kind) {
  case SendClass::stored:
    settle(run, PathState::stored);
    return;
  case SendClass::refused:
    note(run, PathNote::Kind::refused, verdict.message);
    settle(run, PathState::refused);
    return;
  case SendClass::failed:
    fail(run, verdict.failure);
    return;
  case SendClass::duplicate:
    // The object exists: it is replaced, unless the path comes after a failed one.
    if (afterFailure(run)) {
      settle(run, PathState::dropped);
    } else {
      send(run, Sending::replace);
    }
    return;
  }
}

// Sends the file: by its POST or PUT, or by a resumable upload when it is large enough. A dry
// run tells what it would send instead, and the path ends there.
void Publication::send(PathRun& run, Sending sending) {
  if (dryRun()) {
    note(run,
         sending == Sending::replace ? PathNote::Kind::wouldReplace : PathNote::Kind::wouldUpload);
    run.announced = true;
    settle(run, PathState::stored);
    return;
  }
  announce(run);
  if (sending == Sending::replace) {
    note(run, PathNote::Kind::replacing);
  }
  if (listings_) {
    listings_->sending(run.objectName);
  }
  if (resumable_ != nullptr && resumable_->covers(run.size)) {
    run.state = PathState::resuming;
    ResumableHost host{[&run] { note(run, PathNote::Kind::replacing); },
                       [this, &run](ResumableEnd ended) { advance(run, std::move(ended)); },
                       [this, &run] { return afterFailure(run); }};
    run.resumable = std::make_unique<ResumablePath>(client_, *resumable_, *run.file,
                                                    sending == Sending::replace, std::move(host));
    run.resumable->start();
    return;
  }
  run.state = sending == Sending::replace ? PathState::replacing : PathState::creating;
  run.ticket =
      client_.send(sending, *run.file, [this, &run](SendEnd end) { advance(run, std::move(end)); });
}

// resuming -> stored | refused | failed | dropped
void Publication::resumableEnded(PathRun& run, ResumableEnd ended) {
  run.resumed = ended.resumed;
  run.tries += ended.tries;
  if (ended.status) {
    run.status = ended.status;
  }
  switch (ended.kind) {
  case ResumableEnd::Kind::stored:
    settle(run, PathState::stored);
    break;
  case ResumableEnd::Kind::refused:
    note(run, PathNote::Kind::refused, std::move(ended.text));
    settle(run, PathState::refused);
    break;
  case ResumableEnd::Kind::failed:
    fail(run, ended.failure);
    break;
  case ResumableEnd::Kind::dropped:
    settle(run, PathState::dropped);
    break;
  }
}

// A path before this one failed: what would store nothing more is dropped at once; a body
// that went out whole runs on to its response.
void Publication::stopAfterFailure(PathRun& run) {
  switch (run.state) {
  case PathState::listing:
    settle(run, PathState::dropped);
    break;
  case PathState::asking:
    client_.drop(run.ticket); // a question stores nothing
    settle(run, PathState::dropped);
    break;
  case PathState::creating:
  case PathState::replacing:
    if (client_.dropIfUnsent(run.ticket)) {
      settle(run, PathState::dropped);
    }
    break;
  case PathState::resuming:
    run.resumable->dropIfUnsent(); // ends it as dropped when it drops its request
    break;
  default:
    break;
  }
}

void Publication::announce(PathRun& run) {
  if (!run.announced && !dryRun()) {
    run.announced = true;
    note(run, PathNote::Kind::uploading);
  }
}

void Publication::note(PathRun& run, PathNote::Kind kind, std::string text) {
  run.notes.push_back({kind, run.path, std::move(text), {}});
}

// Ends the path in state: its file is closed and its object free for the next path.
void Publication::settle(PathRun& run, PathState state) {
  if (run.state == PathState::listing) {
    leaveListing(run);
  }
  if (run.undecided) {
    run.undecided = false;
    listings_->passed(run.objectName);
  }
  run.state = state;
  run.file.reset();
  --active_;
  if (run.object) {
    objectsInFlight_.erase(objectsInFlight_.find(*run.object));
  }
  if (tally_ != nullptr) {
    tally_->pathEnded(run.path, run.size);
  }
  recordEnd(run);
}

// Returns the name of the path's object, dot segments resolved.
std::string Publication::objectNameOf(const PathRun& run) {
  return run.objectName.empty() ? resolveDotSegments(run.path).value_or(run.path) : run.objectName;
}

// Hands the path's record to the records: what became of it, from its state and its notes.
void Publication::recordEnd(PathRun& run) {
  if (records_ == nullptr) {
    return;
  }
  PathRecord record;
  record.index = run.index;
  record.path = run.path;
  if (run.object) {
    record.object = objectNameOf(run);
  }
  const auto noted = [&run](PathNote::Kind kind) {
    return std::find_if(run.notes.begin(), run.notes.end(),
                        [kind](const PathNote& told) { return told.kind == kind; });
  };
  switch (run.state) {
  case PathState::stored:
    record.outcome =
        noted(PathNote::Kind::unchanged) != run.notes.end()      ? PathOutcome::unchanged
        : noted(PathNote::Kind::wouldReplace) != run.notes.end() ? PathOutcome::wouldReplace
        : noted(PathNote::Kind::wouldUpload) != run.notes.end()  ? PathOutcome::wouldUpload
        : noted(PathNote::Kind::replacing) != run.notes.end()    ? PathOutcome::replaced
                                                                 : PathOutcome::uploaded;
    break;
  case PathState::refused:
    record.outcome = PathOutcome::refused;
    if (const auto refusal = noted(PathNote::Kind::refused); refusal != run.notes.end()) {
      record.message = refusal->text;
    }
    break;
  case PathState::failed:
    record.outcome = PathOutcome::failed;
    if (const auto failure = noted(PathNote::Kind::failed); failure != run.notes.end()) {
      record.message = failureText(failure->failure);
    }
    break;
  default:
    record.outcome = PathOutcome::notStarted;
    break;
  }
  record.status = run.status;
  if (run.startedAt) {
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *run.startedAt).count();
    if (run.sized) {
      record.size = run.size;
    }
  }
  if (run.tries > 0) {
    record.tries = run.tries;
  }
  record.resumed = run.resumed;
  record.byChunks = run.resumed.has_value();
  if (!record.resumed && run.sized) {
    record.resumed = false;
  }
  records_->pathEnded(std::move(record));
}

void Publication::refuseOutOfBucket(PathRun& run) {
  announce(run);
  note(run, PathNote::Kind::refused, OutsideBucketError(run.path).what());
}

void Publication::fail(PathRun& run, std::exception_ptr failure) {
  if (afterFailure(run)) {
    settle(run, PathState::dropped); // not stored, and not the failure told
    return;
  }
  if (tellsInPlace(failure, run)) {
    return;
  }
  // The lines stay those of a run that sends every file.
  announce(run);
  run.notes.push_back({PathNote::Kind::failed, run.path, {}, std::move(failure)});
  settle(run, PathState::failed);
  // The failure told is the first in argument order: the paths before it go on.
  failed_ = run.index;
  for (auto later = run.index + 1; later < nextStart_; ++later) {
    if (!runAt(later).ended()) {
      advance(runAt(later), EarlierFailed{});
    }
  }
  // A listing stores nothing: the paths before the failed one that wait on one are asked.
  if (listings_) {
    listings_->dropAll();
    pagesArrived();
  }
}

// A dry run tells a file that cannot be read as the path's refusal, and goes on; returns
// whether it did.
bool Publication::tellsInPlace(const std::exception_ptr& failure, PathRun& run) {
  if (!dryRun()) {
    return false;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const FileReadError& error) {
    note(run, PathNote::Kind::refused, diagnosticText(error));
    settle(run, PathState::refused);
    return true;
  } catch (...) {
    return false;
  }
}

bool Publication::afterFailure(const PathRun& run) const {
  return failed_ && run.index > *failed_;
}

bool Publication::handedOut(const PathRun& run) const {
  // After the run's failure, only what the service holds is told.
  return run.state != PathState::dropped && (!failureHandedOut_ || run.state == PathState::stored);
}

} // namespace dorvs
