#include "upload/resumable_path.hpp"

#include "files/file_read_error.hpp"
#include "state/state_folder.hpp"
#include "storage/errors.hpp"
#include "storage/object_url.hpp"
#include "storage/response.hpp"
#include "storage/resumable_protocol.hpp"
#include "upload/earlier_record.hpp"

#include <utility>

namespace dorvs {
namespace {

// Returns what tells a later run that it finds the same file.
FileIdentity identityOf(const FileSource& file) {
  const auto& stamp = file.stamp();
  return fileIdentity(file.device(), file.inode(), stamp.size, stamp.modified, stamp.statusChanged);
}

std::string progressText(std::uint64_t offset, std::uint64_t size) {
  return std::to_string(offset) + " of " + std::to_string(size);
}

std::optional<std::string> retryAfterOf(const ServiceResponse& answer) {
  const auto found = answer.headers().find("retry-after");
  if (found == answer.headers().end()) {
    return std::nullopt;
  }
  return found->second;
}

// Returns whether a failure is the file's own: it changed, or cannot be read.
bool isFileFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileReadError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

} // namespace

ResumableRun::ResumableRun(const ResumableSettings& settings, Environment environment,
                           NoticeSink notices)
    : settings_(settings), environment_(std::move(environment)), notices_(std::move(notices)) {}

void ResumableRun::notice(const std::string& text) const {
  if (notices_) {
    notices_(text);
  }
}

std::optional<RecordLock> ResumableRun::lock(const std::string& origin,
                                             const std::string& objectName) {
  try {
    if (!opened_) {
      opened_ = true;
      records_.emplace(uploadRecordsFolder(environment_));
    }
    if (!records_) {
      return std::nullopt;
    }
    return records_->lock(origin, objectName);
  } catch (const StateFolderError& error) {
    giveUpRecords(error);
    return std::nullopt;
  }
}

void ResumableRun::giveUpRecords(const std::exception& error) {
  records_.reset();
  opened_ = true;
  if (!givenUp_) {
    givenUp_ = true;
    notice(std::string(error.what()) + "; uploads are resumed within this run only");
  }
}

ResumablePath::ResumablePath(BucketRequests& client, ResumableRun& run, const FileSource& file,
                             bool upsert, ResumableHost host)
    : client_(client), run_(run), file_(file), host_(std::move(host)),
      objectName_(resolveDotSegments(file.path()).value_or(file.path())) {
  target_.upsert = upsert;
}

void ResumablePath::start() {
  guarded([this] {
    if (auto held = run_.lock(client_.origin(), objectName_)) {
      lock_.emplace(std::move(*held));
    }
    resumeOrCreate();
  });
}

// Runs a step of the upload; what it throws ends the path.
void ResumablePath::guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const StorageError& refusal) {
    finish({ResumableEnd::Kind::refused, refusal.message(), {}});
  } catch (const LocationRefusedError& refusal) {
    finish({ResumableEnd::Kind::refused, refusal.what(), {}});
  } catch (const OutsideBucketError& refusal) {
    finish({ResumableEnd::Kind::refused, refusal.what(), {}});
  } catch (...) {
    finish({ResumableEnd::Kind::failed, {}, std::current_exception()});
  }
}

void ResumablePath::onEnded(std::variant<SendEnd, Asked> ended) {
  if (state_ == State::abandoning) {
    finish({ResumableEnd::Kind::failed, {}, fileFailure_});
    return;
  }
  guarded([this, &ended] {
    if (state_ == State::checking) {
      checked(std::get<Asked>(ended));
      return;
    }
    auto end = std::get<SendEnd>(std::move(ended));
    switch (state_) {
    case State::replacingChanged:
      startAfresh();
      return;
    case State::creating:
      created(std::move(end));
      return;
    case State::patching:
      patched(std::move(end));
      return;
    default:
      headed(std::move(end));
      return;
    }
  });
}

// A HEAD of the upload ended: it tells the offset, or that the upload is gone.
void ResumablePath::headed(SendEnd end) {
  const bool answered = !end.failure && end.answer;
  if (answered && end.answer->status() == 404) {
    startAfresh();
    return;
  }
  std::optional<std::uint64_t> told;
  if (answered && end.answer->status() == 200) {
    told = uploadOffsetOf(end.answer->headers());
  }
  if (state_ == State::askingEarlier) {
    askedEarlier(told);
  } else if (state_ == State::askingResync) {
    askedResync(told, std::move(end.failure));
  } else {
    askedAfterFailure(told, std::move(end.failure));
  }
}

void ResumablePath::resumeOrCreate() {
  std::optional<UploadRecord> record;
  if (lock_) {
    try {
      record = readEarlierRecord(*lock_, client_.uploadsUrl(), [this](const std::string& text) {
        run_.notice(file_.path() + ": " + text);
      });
    } catch (const StateFolderError& error) {
      run_.giveUpRecords(error);
      lock_.reset();
    }
  }
  if (!record) {
    create();
    return;
  }
  target_ = {record->location, record->upsert || target_.upsert};
  if (record->file == identityOf(file_)) {
    ask(State::askingEarlier, {});
    return;
  }
  // The file changed since: its bytes on the service are of no use.
  state_ = State::replacingChanged;
  ticket_ =
      client_.deleteUpload(target_, file_.path(), [this](SendEnd end) { onEnded(std::move(end)); });
}

void ResumablePath::startAfresh() {
  removeRecord();
  offset_ = 0;
  create();
}

bool ResumablePath::finishIfStopped() {
  if (!host_.stopped()) {
    return false;
  }
  finish({ResumableEnd::Kind::dropped, {}, {}});
  return true;
}

void ResumablePath::create() {
  if (finishIfStopped()) {
    return;
  }
  state_ = State::creating;
  ticket_ =
      client_.createUpload(file_, target_.upsert, [this](SendEnd end) { onEnded(std::move(end)); });
}

void ResumablePath::created(SendEnd end) {
  if (end.failure) {
    std::rethrow_exception(end.failure);
  }
  const auto& answer = *end.answer;
  if (!target_.upsert && saysObjectExists(answer)) {
    host_.replacing();
    target_.upsert = true;
    create();
    return;
  }
  if (answer.status() != 201) {
    refuse(answer, true);
    return;
  }
  const auto location = answer.headers().find("location");
  target_.location =
      resolveLocation(location == answer.headers().end() ? std::string_view() : location->second,
                      client_.uploadsUrl());
  offset_ = 0;
  writeRecord();
  patch({});
}

void ResumablePath::patch(std::chrono::milliseconds delay) {
  if (finishIfStopped()) {
    return;
  }
  if (digest_.hashed() < offset_) {
    digest_.catchUpFrom(file_, offset_); // the bytes an earlier run sent, read once
  }
  tryStart_ = offset_;
  state_ = State::patching;
  const auto end = chunkEnd(offset_, file_.size(), run_.chunkSize());
  ticket_ = client_.patchUpload(target_, file_, digest_, offset_, end, delay,
                                [this](SendEnd ended) { onEnded(std::move(ended)); });
}

void ResumablePath::patched(SendEnd end) {
  if (end.failure) {
    if (isFileFailure(end.failure)) {
      abandon(end.failure);
    } else {
      auto what = end.whatFailed.empty() ? whatOf(end.failure) : std::move(end.whatFailed);
      failedTry({std::move(end.failure), std::nullopt, std::move(what), std::nullopt});
    }
    return;
  }
  const auto& answer = *end.answer;
  switch (classifyPatchAnswer(answer, tryStart_, file_.size())) {
  case PatchClass::moved:
    idleTries_ = 0;
    goOnFrom(*uploadOffsetOf(answer.headers()), {}); // to the next chunk's edge
    return;
  case PatchClass::objectExists:
    objectExists();
    return;
  case PatchClass::uploadGone:
    startAfresh(); // the upload expired or was removed
    return;
  case PatchClass::refused:
    refuse(answer, true);
    return;
  case PatchClass::passing:
    failedTry({nullptr, answer, "HTTP " + std::to_string(answer.status()), retryAfterOf(answer)});
    return;
  }
}

// Sends on from the service's offset, or checks the object when every byte is stored.
void ResumablePath::goOnFrom(std::uint64_t offset, std::chrono::milliseconds delay) {
  offset_ = offset;
  if (offset_ == file_.size()) {
    checkStored();
  } else {
    patch(delay);
  }
}

void ResumablePath::objectExists() {
  // Stored by someone else during the upload, which goes on as a replacement.
  host_.replacing();
  target_.upsert = true;
  writeRecord();
  ask(State::askingResync, {});
}

void ResumablePath::failedTry(FailedTry failed) {
  lastFailed_ = std::move(failed);
  ask(State::askingAfterFailure, {});
}

void ResumablePath::ask(State asking, std::chrono::milliseconds delay) {
  if (finishIfStopped()) {
    return;
  }
  state_ = asking;
  ticket_ = client_.headUpload(target_, file_.path(), delay,
                               [this](SendEnd end) { onEnded(std::move(end)); });
}

void ResumablePath::askedEarlier(std::optional<std::uint64_t> told) {
  if (!told || *told > file_.size()) {
    startAfresh(); // an upload that cannot be asked about starts again
    return;
  }
  if (*told < file_.size()) {
    run_.notice(file_.path() + ": resuming an earlier upload at " +
                progressText(*told, file_.size()));
  }
  goOnFrom(*told, {});
}

void ResumablePath::askedResync(std::optional<std::uint64_t> told, std::exception_ptr failure) {
  if (told && *told <= file_.size()) {
    goOnFrom(*told, {});
    return;
  }
  // An offset of no use is met as after a try that failed.
  askedAfterFailure(told, std::move(failure));
}

// The HEAD after a failed PATCH: it tells whether that try moved the offset. A try that moved
// it waits nothing and counts nothing; tries in a row that moved nothing follow the policy,
// whose "trying again" this path tells in its own words, with the offset it resumes at.
void ResumablePath::askedAfterFailure(std::optional<std::uint64_t> told,
                                      std::exception_ptr failure) {
  const bool moved = told && *told > tryStart_;
  idleTries_ = moved ? 0 : idleTries_ + 1;
  std::chrono::milliseconds wait{0};
  if (!moved) {
    const auto next = client_.retryPolicy().decideAfterFailure(
        file_.path(), lastFailed_.what, idleTries_, lastFailed_.retryAfter, TellNewTry::byCaller);
    if (!next.again) {
      if (lastFailed_.answer) {
        refuse(*lastFailed_.answer, false);
      } else {
        finish({ResumableEnd::Kind::failed,
                {},
                lastFailed_.failure ? lastFailed_.failure : std::move(failure)});
      }
      return;
    }
    wait = next.wait;
  }
  if (!told || *told > file_.size()) {
    ask(State::askingAfterFailure, wait); // a HEAD that failed is a try that moved nothing
    return;
  }
  run_.notice(file_.path() + ": " + lastFailed_.what + "; resuming at " +
              progressText(*told, file_.size()));
  goOnFrom(*told, wait);
}

void ResumablePath::checkStored() {
  if (digest_.hashed() < file_.size()) {
    digest_.catchUpFrom(file_, file_.size());
  }
  state_ = State::checking;
  ticket_ = client_.ask(file_.path(), [this](const Asked& answer) { onEnded(answer); });
}

void ResumablePath::checked(const Asked& answer) {
  removeRecord();
  // The service said the upload is whole: no object at all holds other bytes too. A
  // question that got no answer leaves its word standing.
  if (answer.absent || (answer.stored && !BucketClient::holdsSentBytes(*answer.stored, file_.size(),
                                                                       digest_.hex()))) {
    throw StoredBytesError(file_.path());
  }
  finish({ResumableEnd::Kind::stored, {}, {}});
}

void ResumablePath::abandon(std::exception_ptr failure) {
  // The file is not what the upload began with: nothing of it may be stored.
  removeRecord();
  fileFailure_ = std::move(failure);
  state_ = State::abandoning;
  ticket_ =
      client_.deleteUpload(target_, file_.path(), [this](SendEnd end) { onEnded(std::move(end)); });
}

void ResumablePath::refuse(const ServiceResponse& answer, bool forGood) {
  if (forGood) {
    removeRecord();
  }
  finish({ResumableEnd::Kind::refused, storageErrorFrom(answer).message(), {}});
}

void ResumablePath::writeRecord() {
  if (!lock_) {
    return;
  }
  try {
    lock_->write({target_.location, client_.origin(), objectName_, target_.upsert, run_.chunkSize(),
                  identityOf(file_)});
  } catch (const StateFolderError& error) {
    run_.giveUpRecords(error);
    lock_.reset();
  }
}

void ResumablePath::removeRecord() {
  if (!lock_) {
    return;
  }
  try {
    lock_->remove();
  } catch (const StateFolderError& error) {
    run_.giveUpRecords(error);
    lock_.reset();
  }
}

void ResumablePath::dropIfUnsent() {
  if (client_.dropIfUnsent(ticket_)) {
    finish({ResumableEnd::Kind::dropped, {}, {}});
  }
}

void ResumablePath::finish(ResumableEnd end) {
  state_ = State::ended;
  lock_.reset(); // the next run may take the record at once
  // The host may let this path go: nothing of it is touched after.
  host_.ended(std::move(end));
}

} // namespace dorvs
