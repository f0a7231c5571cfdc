#include "upload/publication.hpp"

#include "storage/errors.hpp"

#include <string_view>
#include <utility>

namespace dorvs {
namespace {

constexpr std::string_view duplicateError = "Duplicate";

bool isDuplicate(const StorageError& error) {
  return error.error() && *error.error() == duplicateError;
}

// Where a path stands.
enum class Step { waiting, asking, creating, replacing, resuming, ended, dropped };

// Returns the URL of the object path names; absent for a path that leads out of the bucket.
std::optional<std::string> objectOf(const BucketClient& client, const std::string& path) {
  try {
    return client.objectUrlOf(path);
  } catch (const OutsideBucketError&) {
    return std::nullopt;
  }
}

} // namespace

struct Publication::PathRun {
  PathRun(std::string name, std::optional<std::string> objectUrl)
      : path(std::move(name)), object(std::move(objectUrl)) {}

  // Returns whether the service holds the file: stored, or left alone as unchanged.
  bool stored() const { return step == Step::ended && !failure && !refused; }

  std::string path;
  std::optional<std::string> object;
  Step step = Step::waiting;
  std::vector<PathNote> notes;
  std::size_t handed = 0;
  bool announced = false; // its first line is among the notes
  bool refused = false;
  std::exception_ptr failure;
  std::optional<FileSource> file; // opened once, for every request of the path
  std::uint64_t size = 0;
  std::unique_ptr<ResumablePath> resumable; // when sent by a resumable upload
};

Publication::Publication(BucketClient& client, const std::vector<std::string>& paths,
                         RunTally* tally, ResumableRun* resumable)
    : client_(client), tally_(tally), resumable_(resumable) {
  runs_.reserve(paths.size());
  for (const auto& path : paths) {
    runs_.push_back(std::make_unique<PathRun>(path, objectOf(client, path)));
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
    } else if (run.step == Step::waiting && stopped_) {
      run.step = Step::dropped; // never started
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
// the run with nothing sent, as it would have ended it with one job; sums their sizes.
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
        runs_[before]->step = Step::dropped;
      }
      run.step = Step::ended;
      run.failure = std::current_exception();
      announce(run);
      run.notes.push_back({PathNote::Kind::failed, run.path, {}, run.failure});
      stopped_ = true;
      return;
    }
  }
  if (tally_ != nullptr) {
    tally_->plan(runs_.size(), bytes);
  }
}

void Publication::fill() {
  while (!stopped_ && active_ < static_cast<std::size_t>(client_.jobs()) &&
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
  } catch (const OutsideBucketError& refusal) {
    announce(run);
    note(run, PathNote::Kind::refused, refusal.what());
    run.refused = true;
    end(run);
  } catch (...) {
    fail(run, std::current_exception());
  }
}

void Publication::ask(PathRun& run) {
  run.step = Step::asking;
  client_.ask(run.path,
              [this, &run](const std::optional<StoredObject>& stored) { asked(run, stored); });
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
  client_.send(replacing ? Sending::replace : Sending::create, *run.file,
               [this, &run](SendEnd outcome) { sent(run, std::move(outcome)); });
}

void Publication::asked(PathRun& run, const std::optional<StoredObject>& stored) {
  if (stopped_) {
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
  if (outcome.failure) {
    fail(run, outcome.failure);
    return;
  }
  try {
    BucketClient::keyFrom(*outcome.answer);
    end(run);
    return;
  } catch (const StorageError& refusal) {
    if (run.step != Step::creating || !isDuplicate(refusal)) {
      note(run, PathNote::Kind::refused, refusal.message());
      run.refused = true;
      end(run);
      return;
    }
  } catch (...) {
    fail(run, std::current_exception());
    return;
  }
  // The object exists: it is replaced, unless the run has stopped meanwhile.
  if (stopped_) {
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
  ResumableHost host{[this, &run] { note(run, PathNote::Kind::replacing); },
                     [this, &run](ResumableEnd ended) { resumableEnded(run, std::move(ended)); },
                     [this] { return stopped_; }};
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

void Publication::fail(PathRun& run, std::exception_ptr failure) {
  // The lines stay those of a run that sends every file.
  announce(run);
  run.failure = failure;
  run.notes.push_back({PathNote::Kind::failed, run.path, {}, std::move(failure)});
  end(run);
  if (!stopped_) {
    stopped_ = true; // no path starts after a failure
    client_.dropUnsent();
  }
}

bool Publication::handedOut(const PathRun& run) const {
  // After the run's failure, only what the service holds is told.
  return run.step != Step::dropped && (!failureHandedOut_ || run.stored());
}

} // namespace dorvs
