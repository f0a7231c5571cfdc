#include "upload/resumable_path.hpp"

#include "files/file_read_error.hpp"
#include "state/state_folder.hpp"
#include "storage/errors.hpp"
#include "storage/object_url.hpp"
#include "storage/response.hpp"
#include "storage/resumable_protocol.hpp"
#include "upload/earlier_record.hpp"

#include <stdexcept>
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

std::optional<std::string> retryAfterOf(const ServiceResponse& response) {
  const auto found = response.headers().find("retry-after");
  if (found == response.headers().end()) {
    return std::nullopt;
  }
  return found->second;
}

// Returns whether a failure is the file's own: it changed, or cannot be read.
bool isFileFailure(const std::exception_ptr& failure) {
  // An exception_ptr shows its type only when rethrown; failure must not be null here.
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

// Returns the words for a PATCH's response that moved nothing: its status, and what its offset
// said wrong.
std::string patchResponseText(const ServiceResponse& response, std::uint64_t tryStart) {
  const auto status = "HTTP " + std::to_string(response.status());
  if (response.status() != 204) {
    return status;
  }
  const auto told = uploadOffsetOf(response.headers());
  if (!told) {
    return status + " without an offset";
  }
  return status + " with offset " + std::to_string(*told) + " for a PATCH from " +
         std::to_string(tryStart);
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
      // Set before the folder is opened, so that an attempt that throws is not repeated for the
      // next path.
      opened_ = true;
      records_.emplace(uploadRecordsFolder(environment_));
    }
    if (!records_) {
      // Without a lock the upload still goes on, only unrecorded.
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
  // Keeps lock from opening the records again, while givenUp_ keeps the notice to one, however
  // many paths meet the error.
  opened_ = true;
  if (!givenUp_) {
    givenUp_ = true;
    notice(std::string(error.what()) + "; uploads are resumed within this run only");
  }
}

ResumablePath::ResumablePath(BucketRequests& client, ResumableRun& run, const FileSource& file,
                             bool upsert, ResumableHost host)
    : client_(client), run_(run), file_(file), host_(std::move(host)),
      objectName_(resolveDotSegments(file.path()).value_or(file.path())),
      digest_({resumablePartSize(run.chunkSize())}),
      parts_(resumablePartSize(run.chunkSize()), file.size()) {
  target_.upsert = upsert;
  toldReplacing_ = upsert; // the host told it before the path began
}

void ResumablePath::start() {
  guarded([this] {
    // The lock is taken before the record is read and held until finish, so that reading, writing
    // and removing it all happen under one lock.
    if (auto held = run_.lock(client_.origin(), objectName_)) {
      lock_.emplace(std::move(*held));
    }
    resumeOrCreate();
  });
}

// Runs a step of the upload; what it throws ends the path.
void ResumablePath::guarded(const std::function<void()>& step) {
  // The kind chosen matters to the publication: a refusal ends this path alone, a failure ends the
  // run.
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
      const auto& asked = std::get<Asked>(ended);
      lastStatus_ = asked.status.has_value() ? asked.status : lastStatus_;
      checked(asked);
      return;
    }
    auto end = std::get<SendEnd>(std::move(ended));
    if (end.response) {
      lastStatus_ = end.response->status();
    }
    if (state_ == State::patching) {
      patchTries_ += end.tries;
    }
    switch (state_) {
    case State::replacingChanged:
    case State::discarding:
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
  const bool responded = !end.failure && end.response;
  if (responded && end.response->status() == 404) {
    startAfresh();
    return;
  }
  std::optional<std::uint64_t> told;
  if (responded && end.response->status() == 200) {
    told = uploadOffsetOf(end.response->headers());
  }
  if (state_ == State::askingEarlier) {
    askedEarlier(told);
    return;
  }
  if (!told) {
    headFailed(failedHeadOf(std::move(end)));
    return;
  }
  const bool moved = noteOffset(*told);
  parts_.noteEnd(*told);
  if (state_ == State::askingResync) {
    goOnFrom(*told, {});
  } else {
    askedAfterFailure(*told, moved);
  }
}

// Returns the failed try that a HEAD of the upload telling no offset of use makes.
ResumablePath::FailedTry ResumablePath::failedHeadOf(SendEnd end) {
  FailedTry failed;
  if (end.failure || !end.response) {
    failed.failure = end.failure
                         ? std::move(end.failure)
                         : std::make_exception_ptr(std::runtime_error("The answer was lost"));
    failed.what = end.whatFailed.empty() ? whatOf(failed.failure) : std::move(end.whatFailed);
    return failed;
  }
  const auto status = end.response->status();
  failed.what = "HTTP " + std::to_string(status) + (status == 200 ? " without an offset" : "");
  failed.retryAfter = retryAfterOf(*end.response);
  failed.response = std::move(end.response);
  return failed;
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
  if (target_.upsert) {
    replacing(); // the earlier run found the object there
  }
  if (record->file == identityOf(file_)) {
    uploadsMade_ = 1; // the upload of this run is the record's
    ask(State::askingEarlier, {});
    return;
  }
  run_.notice(file_.path() + ": the file changed since an earlier run began its upload; "
                             "starting afresh");
  state_ = State::replacingChanged;
  ticket_ =
      client_.deleteUpload(target_, file_.path(), [this](SendEnd end) { onEnded(std::move(end)); });
}

void ResumablePath::startAfresh() {
  if (uploadsMade_ >= maxUploads) {
    failForGood("The service lost the upload of " + file_.path() + " again");
  }
  removeRecord();
  resumedEarlier_ = false;
  offset_ = 0;
  confirmed_ = 0;
  belowInRow_ = 0;
  idleTries_ = 0;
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
  const auto& response = *end.response;
  if (!target_.upsert && saysObjectExists(response)) {
    replacing();
    target_.upsert = true;
    create();
    return;
  }
  if (response.status() != 201) {
    refuse(response, true);
    return;
  }
  const auto location = response.headers().find("location");
  target_.location =
      resolveLocation(location == response.headers().end() ? std::string_view() : location->second,
                      client_.uploadsUrl());
  ++uploadsMade_;
  offset_ = 0;
  parts_.restart();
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
  const auto& response = *end.response;
  const auto told = uploadOffsetOf(response.headers());
  if (response.status() == 204 && told && *told > file_.size()) {
    noteOffset(*told); // beyond the file: the path ends
  }
  switch (classifyPatchResponse(response, tryStart_, file_.size())) {
  case PatchClass::moved:
    if (noteOffset(*told)) {
      idleTries_ = 0;
    }
    parts_.noteEnd(*told);
    goOnFrom(*told, {}); // to the next chunk's edge
    return;
  case PatchClass::objectExists:
    if (target_.upsert) { // with upsert on, the response can only pass
      failedTry({nullptr, response, "HTTP 409", retryAfterOf(response)});
    } else {
      objectExists();
    }
    return;
  case PatchClass::uploadGone:
    startAfresh(); // the upload expired or was removed
    return;
  case PatchClass::refused:
    refuse(response, true);
    return;
  case PatchClass::passing:
    failedTry({nullptr, response, patchResponseText(response, tryStart_), retryAfterOf(response)});
    return;
  }
}

// Sends on from the service's offset, or checks the object when every byte is stored.
void ResumablePath::goOnFrom(std::uint64_t offset, std::chrono::milliseconds delay) {
  offset_ = offset;
  if (offset_ == file_.size()) {
    checkStored(delay);
  } else {
    patch(delay);
  }
}

void ResumablePath::replacing() {
  if (!toldReplacing_) {
    toldReplacing_ = true;
    host_.replacing();
  }
}

void ResumablePath::objectExists() {
  // Stored by someone else during the upload, which goes on as a replacement.
  replacing();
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
  confirmed_ = *told;
  resumedEarlier_ = true;
  if (*told == 0) {
    parts_.restart(); // nothing of the earlier run's PATCHes is held
  } else {
    parts_.forget(); // where the earlier run's PATCHes ended is not known
  }
  goOnFrom(*told, {});
}

// Keeps the highest offset the service confirmed; returns whether told is beyond it. An
// offset beyond the file, or below the highest confirmed in two responses in a row, cannot
// lead on: the path ends, and its upload is of no more use.
bool ResumablePath::noteOffset(std::uint64_t told) {
  if (told > file_.size()) {
    failForGood("The service told offset " + std::to_string(told) + " for " + file_.path() +
                ", beyond its " + std::to_string(file_.size()) + " bytes");
  }
  if (told < confirmed_) {
    if (++belowInRow_ >= 2) {
      failForGood("The service told offset " + std::to_string(told) + " for " + file_.path() +
                  " twice in a row, below the " + std::to_string(confirmed_) + " it had confirmed");
    }
    return false;
  }
  belowInRow_ = 0;
  const bool moved = told > confirmed_;
  confirmed_ = told;
  return moved;
}

// The HEAD after a failed PATCH told a usable offset. A try that moved the highest offset
// confirmed counts nothing, and waits only for the Retry-After it was given; tries in a row
// that moved nothing follow the policy, whose "trying again" this path tells in its own
// words, with the offset it resumes at.
void ResumablePath::askedAfterFailure(std::uint64_t told, bool moved) {
  std::chrono::milliseconds wait{0};
  if (moved) {
    idleTries_ = 0;
    if (lastFailed_.retryAfter) {
      wait = retryAfterWait(*lastFailed_.retryAfter, client_.retryPolicy().clock().now())
                 .value_or(std::chrono::milliseconds{0});
    }
  } else {
    const auto next = client_.retryPolicy().decideAfterFailure(
        file_.path(), lastFailed_.what, ++idleTries_, lastFailed_.retryAfter, TellNewTry::byCaller);
    if (!next.again) {
      endWith(lastFailed_);
      return;
    }
    wait = next.wait;
  }
  if (told == file_.size()) {
    run_.notice(file_.path() + ": " + lastFailed_.what + "; the service holds all " +
                std::to_string(told) + " bytes");
  } else {
    run_.notice(file_.path() + ": " + lastFailed_.what + "; resuming at " +
                progressText(told, file_.size()));
  }
  goOnFrom(told, wait);
}

// A HEAD of the upload told no offset of use: a try that moved nothing, told as the policy
// tells a new try, and asked again after its wait.
void ResumablePath::headFailed(FailedTry failed) {
  const auto next = client_.retryPolicy().decideAfterFailure(
      file_.path(), failed.what, ++idleTries_, failed.retryAfter, TellNewTry::asTryingAgain);
  if (!next.again) {
    endWith(failed);
    return;
  }
  ask(state_, next.wait);
}

// Ends the path on a try that failed and has no try left: with its failure, or its response.
void ResumablePath::endWith(const FailedTry& failed) {
  if (failed.failure) {
    finish({ResumableEnd::Kind::failed, {}, failed.failure});
  } else if (failed.response && failed.response->status() >= 300) {
    refuse(*failed.response, false);
  } else {
    throw UploadFailedError("The service's answers lead the upload of " + file_.path() +
                            " nowhere: " + failed.what);
  }
}

void ResumablePath::checkStored(std::chrono::milliseconds delay) {
  if (digest_.hashed() < file_.size()) {
    digest_.catchUpFrom(file_, file_.size());
  }
  state_ = State::checking;
  ticket_ = client_.ask(file_.path(), delay, [this](const Asked& response) { onEnded(response); });
}

// The service said the upload is whole: the path is stored only when the object is seen
// holding the bytes sent. An object absent or of other bytes is made again by one more
// upload, with upsert when there was an object; a check that got no response is asked again
// as the policy allows, and the path fails without one.
void ResumablePath::checked(const Asked& response) {
  if (!response.stored && !response.absent) {
    checkWithoutResponse(response);
    return;
  }
  if (response.stored && !holdsOtherBytes(*response.stored)) {
    removeRecord();
    finish({ResumableEnd::Kind::stored, {}, {}});
    return;
  }
  if (uploadsMade_ >= maxUploads) {
    removeRecord();
    throw StoredBytesError(file_.path(),
                           response.stored ? HeldAtEnd::otherBytes : HeldAtEnd::nothing);
  }
  if (response.stored) {
    target_.upsert = true;
  }
  state_ = State::discarding;
  ticket_ =
      client_.deleteUpload(target_, file_.path(), [this](SendEnd end) { onEnded(std::move(end)); });
}

// Returns whether the object is known to hold other bytes than the ones sent. Its multipart
// ETag is compared only when the service's parts of this upload are known; an ETag that
// tells nothing is taken on the size.
bool ResumablePath::holdsOtherBytes(const StoredObject& stored) const {
  auto sent = digest_.digest();
  if (!parts_.onEdges()) {
    sent.multipart.clear();
  }
  return compareContent(stored, sent) == SameContent::different;
}

void ResumablePath::checkWithoutResponse(const Asked& response) {
  // The record stays: a later run asks the whole upload's object again.
  const auto unchecked =
      "The service did not tell whether it holds " + file_.path() + ": " + response.whatFailed;
  if (!response.passing) {
    throw UploadFailedError(unchecked);
  }
  const auto next = client_.retryPolicy().decideAfterFailure(file_.path(), response.whatFailed,
                                                             ++checkFailures_, response.retryAfter);
  if (next.again) {
    checkStored(next.wait);
    return;
  }
  if (response.failure) {
    std::rethrow_exception(response.failure);
  }
  throw UploadFailedError(unchecked);
}

void ResumablePath::abandon(std::exception_ptr failure) {
  // The file is not what the upload began with: nothing of it may be stored.
  removeRecord();
  fileFailure_ = std::move(failure);
  state_ = State::abandoning;
  ticket_ =
      client_.deleteUpload(target_, file_.path(), [this](SendEnd end) { onEnded(std::move(end)); });
}

void ResumablePath::failForGood(const std::string& text) {
  removeRecord();
  throw UploadFailedError(text);
}

void ResumablePath::refuse(const ServiceResponse& response, bool forGood) {
  if (forGood) {
    removeRecord();
  }
  // The protocol's text refusals end in a line break that is no part of the message.
  auto message = storageErrorFrom(response).message();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  finish({ResumableEnd::Kind::refused, std::move(message), {}});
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
  // When the request is too far along to drop, it runs on, and the next step finds the host
  // stopped.
  if (client_.dropIfUnsent(ticket_)) {
    finish({ResumableEnd::Kind::dropped, {}, {}});
  }
}

void ResumablePath::finish(ResumableEnd end) {
  state_ = State::ended;
  end.resumed = resumedEarlier_;
  end.status = lastStatus_;
  end.tries = patchTries_;
  lock_.reset(); // the next run may take the record at once
  // The host may let this path go: nothing of it is touched after.
  host_.ended(std::move(end));
}

} // namespace dorvs
