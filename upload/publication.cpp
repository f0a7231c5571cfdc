#include "upload/publication.hpp"

#include "storage/errors.hpp"

#include <string_view>
#include <utility>

namespace dorvs {
namespace {

// Where a path stands.
enum class Step { waiting, asking, creating, replacing, resuming, ended, dropped };

// Returns the URL of the object path names; absent for a path that leads out of the bucket.
std::optional<std::string> objectOf(const BucketRequests& client, const std::string& path) {
  try {
    return client.objectUrlOf(path);
  } catch (const OutsideBucketError&) {
    return std::nullopt;
  }
}

} // namespace

struct Publication::PathRun {
  PathRun(std::size_t place, std::string name, std::optional<std::string> objectUrl)
      : index(place), path(std::move(name)), object(std::move(objectUrl)) {}

  // Returns whether the service holds the file: stored, or left alone as unchanged.
  bool stored() const { return step == Step::ended && !failure && !refused; }

  std::size_t index; // in argument order
  std::string path;
  std::optional<std::string> object;
  Step step = Step::waiting;
  RequestTicket ticket = 0; // of its request in flight, while asking, creating or replacing
  std::vector<PathNote> notes;
  std::size_t handed = 0;
  bool announced = false; // its first line is among the notes
  bool refused = false;
  std::exception_ptr failure;
  std::optional<FileSource> file; // opened once, for every request of the path
  std::uint64_t size = 0;
  std::unique_ptr<ResumablePath> resumable; // when sent by a resumable upload
};

Publication::Publication(BucketRequests& client, const std::vector<std::string>& paths,
                         RunTally* tally, ResumableRun* resumable)
    : client_(client), tally_(tally), resumable_(resumable) {
  runs_.reserve(paths.size());
  for (const auto& path : paths) {
    runs_.push_back(std::make_unique<PathRun>(runs_.size(), path, objectOf(client, path)));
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
    if (client_.jobs() > 1) {
      checkEveryFile();
    }
  }
  // With one job, a path's lines go out as they come, the first before its file is sent.
  const bool asTheyCome = client_.jobs() == 1;
  while (nextOutcome_ < runs_.size()) {
    auto& run = *runs_[nextOutcome_];
    const bool ended = run.step == Step::ended || run.step == Step::dropped;
    if (run.handed < run.notes.size() && ((ended && handedOut(run)) || asTheyCome)) {
      auto& told = run.notes[run.handed++];
      failureHandedOut_ = failureHandedOut_ || told.kind == PathNote::Kind::failed;
      return std::move(told);
    }
    if (ended) {
      ++nextOutcome_;
    } else if (run.step == Step::waiting && failed_) {
      run.step = Step::dropped; // never started: it comes after the failed path
    } else if (run.step == Step::waiting) {
      fill();
    } else if (client_.inFlight() == 0) {
      drop(run); // its request was dropped when the run stopped
    } else {
      client_.runUntilOneEnds();
      fill();
    }
  }
  if (tally_ != nullptr && !tallyFinished_) {
    tallyFinished_ = true;
    tally_->finish();
  }
  return std::nullopt;
}

// Opens every file once before the first request, so that a path that cannot be read ends
// the run with nothing sent, as it would have ended it with one job; sums their sizes. Of
// the paths before it, those refused without a request keep their lines.
void Publication::checkEveryFile() {
  std::uint64_t bytes = 0;
  for (std::size_t index = 0; index < runs_.size(); ++index) {
    auto& run = *runs_[index];
    if (!run.object) {
      continue; // refused without its file being read
    }
    try {
      bytes += FileSource(run.path).size();
    } catch (...) {
      for (std::size_t before = 0; before < index; ++before) {
        auto& earlier = *runs_[before];
        if (earlier.object) {
          earlier.step = Step::dropped;
        } else {
          refuseOutOfBucket(earlier);
          earlier.step = Step::ended;
        }
      }
      run.step = Step::ended;
      run.failure = std::current_exception();
      announce(run);
      run.notes.push_back({PathNote::Kind::failed, run.path, {}, run.failure});
      failed_ = index;
      return;
    }
  }
  if (tally_ != nullptr) {
    tally_->plan(runs_.size(), bytes);
  }
}

void Publication::fill() {
  // Paths start in argument order, so that none after a failed one ever starts.
  while (!failed_ && active_ < static_cast<std::size_t>(client_.jobs()) &&
         nextStart_ < runs_.size() && mayStart(*runs_[nextStart_])) {
    startPath(*runs_[nextStart_++]);
  }
}

bool Publication::mayStart(const PathRun& run) const {
  // Two paths that name one object go in their order, as they would one after the other.
  return !run.object || objectsInFlight_.count(*run.object) == 0;
}

void Publication::startPath(PathRun& run) {
  ++active_;
  if (run.object) {
    objectsInFlight_.insert(*run.object);
  }
  const bool skipping = client_.unchanged() == UnchangedFiles::skip;
  try {
    if (!skipping) {
      announce(run);
    }
    client_.objectUrlOf(run.path); // a path out of the bucket is refused here
    run.file.emplace(run.path);
    run.size = run.file->size();
    if (skipping || run.size > askFirstAbove) {
      ask(run);
    } else {
      send(run, false);
    }
  } catch (const OutsideBucketError&) {
    refuseOutOfBucket(run);
    end(run);
  } catch (...) {
    fail(run, std::current_exception());
  }
}

void Publication::ask(PathRun& run) {
  run.step = Step::asking;
  run.ticket =
      client_.ask(run.path, [this, &run](const Asked& answer) { asked(run, answer.stored); });
}

void Publication::send(PathRun& run, bool replacing) {
  announce(run);
  if (replacing) {
    note(run, PathNote::Kind::replacing);
  }
  if (resumable_ != nullptr && resumable_->covers(run.size)) {
    sendResumable(run, replacing);
    return;
  }
  run.step = replacing ? Step::replacing : Step::creating;
  run.ticket = client_.send(replacing ? Sending::replace : Sending::create, *run.file,
                            [this, &run](SendEnd outcome) { sent(run, std::move(outcome)); });
}

void Publication::asked(PathRun& run, const std::optional<StoredObject>& stored) {
  if (afterFailure(run)) {
    drop(run);
    return;
  }
  try {
    if (stored && client_.unchanged() == UnchangedFiles::skip &&
        BucketClient::holdsSameContent(*run.file, *stored)) {
      note(run, PathNote::Kind::unchanged);
      run.announced = true;
      end(run);
      return;
    }
    // A stored object is replaced at once; any other answer, or none, sends the POST.
    send(run, stored.has_value());
  } catch (...) {
    fail(run, std::current_exception());
  }
}

void Publication::sent(PathRun& run, SendEnd outcome) {
  const auto verdict =
      classifySend(outcome, run.step == Step::creating ? Sending::create : Sending::replace);
  switch (verdict.kind) {
  case SendClass::stored:
    end(run);
    return;
  case SendClass::refused:
    note(run, PathNote::Kind::refused, verdict.message);
    run.refused = true;
    end(run);
    return;
  case SendClass::failed:
    fail(run, verdict.failure);
    return;
  case SendClass::duplicate:
    break;
  }
  // The object exists: it is replaced, unless the path comes after a failed one.
  if (afterFailure(run)) {
    drop(run);
    return;
  }
  try {
    send(run, true);
  } catch (...) {
    fail(run, std::current_exception());
  }
}

void Publication::sendResumable(PathRun& run, bool replacing) {
  run.step = Step::resuming;
  ResumableHost host{[&run] { note(run, PathNote::Kind::replacing); },
                     [this, &run](ResumableEnd ended) { resumableEnded(run, std::move(ended)); },
                     [this, &run] { return afterFailure(run); }};
  run.resumable =
      std::make_unique<ResumablePath>(client_, *resumable_, *run.file, replacing, std::move(host));
  run.resumable->start();
}

void Publication::resumableEnded(PathRun& run, ResumableEnd ended) {
  switch (ended.kind) {
  case ResumableEnd::Kind::stored:
    end(run);
    break;
  case ResumableEnd::Kind::refused:
    note(run, PathNote::Kind::refused, std::move(ended.text));
    run.refused = true;
    end(run);
    break;
  case ResumableEnd::Kind::failed:
    fail(run, ended.failure);
    break;
  case ResumableEnd::Kind::dropped:
    drop(run);
    break;
  }
}

void Publication::announce(PathRun& run) {
  if (!run.announced) {
    run.announced = true;
    note(run, PathNote::Kind::uploading);
  }
}

void Publication::note(PathRun& run, PathNote::Kind kind, std::string text) {
  run.notes.push_back({kind, run.path, std::move(text), {}});
}

void Publication::end(PathRun& run) {
  run.step = Step::ended;
  release(run);
}

void Publication::drop(PathRun& run) {
  run.step = Step::dropped;
  release(run);
}

void Publication::release(PathRun& run) {
  run.file.reset();
  --active_;
  if (run.object) {
    objectsInFlight_.erase(objectsInFlight_.find(*run.object));
  }
  if (tally_ != nullptr) {
    tally_->pathEnded(run.path, run.size);
  }
}

void Publication::refuseOutOfBucket(PathRun& run) {
  announce(run);
  note(run, PathNote::Kind::refused, OutsideBucketError(run.path).what());
  run.refused = true;
}

void Publication::fail(PathRun& run, std::exception_ptr failure) {
  if (afterFailure(run)) {
    drop(run); // not stored, and not the failure told
    return;
  }
  // The lines stay those of a run that sends every file.
  announce(run);
  run.failure = failure;
  run.notes.push_back({PathNote::Kind::failed, run.path, {}, std::move(failure)});
  end(run);
  // The failure told is the first in argument order: the paths before it go on.
  failed_ = run.index;
  dropAfter(run.index);
}

bool Publication::afterFailure(const PathRun& run) const {
  return failed_ && run.index > *failed_;
}

void Publication::dropAfter(std::size_t index) {
  for (auto later = index + 1; later < nextStart_; ++later) {
    auto& run = *runs_[later];
    if (run.step == Step::asking) {
      client_.drop(run.ticket); // a question stores nothing
      drop(run);
    } else if ((run.step == Step::creating || run.step == Step::replacing) &&
               client_.dropIfUnsent(run.ticket)) {
      drop(run);
    } else if (run.step == Step::resuming) {
      run.resumable->dropIfUnsent(); // ends it as dropped when it drops its request
    }
  }
}

bool Publication::handedOut(const PathRun& run) const {
  // After the run's failure, only what the service holds is told.
  return run.step != Step::dropped && (!failureHandedOut_ || run.stored());
}

} // namespace dorvs
