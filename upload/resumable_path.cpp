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

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Returns what tells a later run that it finds the same file.
FileIdentity identityOf(const FileSource& file) {
  const auto& stamp = file.stamp();
  return {file.device(), file.inode(), stamp.size, nanoseconds(stamp.modified),
          nanoseconds(stamp.statusChanged)};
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

ResumablePath::ResumablePath(BucketClient& client, ResumableRun& run, const FileSource& file,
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
  created_ = true;
  if (record->file == identityOf(file_)) {
    ask(Head::earlier, {});
    return;
  }
  // The file changed since: its bytes on the service are of no use.
  ticket_ = client_.deleteUpload(target_, file_.path(),
                                 [this](SendEnd) { guarded([this] { startAfresh(); }); });
}

void ResumablePath::startAfresh() {
  removeRecord();
  created_ = false;
  offset_ = 0;
  create();
}

void ResumablePath::create() {
  if (host_.stopped()) {
    finish({ResumableEnd::Kind::dropped, {}, {}});
    return;
  }
  ticket_ = client_.createUpload(file_, target_.upsert, [this](SendEnd end) {
    guarded([this, &end] { created(std::move(end)); });
  });
}

void ResumablePath::created(SendEnd end) {
  if (end.failure) {
    std::rethrow_exception(end.failure);
  }
  const auto& answer = *end.answer;
  if (answer.status() == 409 && !target_.upsert &&
      uploadConflictOf(bodyText(answer)) == UploadConflict::objectExists) {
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
  created_ = true;
  offset_ = 0;
  writeRecord();
  patch({});
}

void ResumablePath::patch(std::chrono::milliseconds delay) {
  if (host_.stopped()) {
    finish({ResumableEnd::Kind::dropped, {}, {}});
    return;
  }
  if (digest_.hashed() < offset_) {
    digest_.catchUpFrom(file_, offset_); // the bytes an earlier run sent, read once
  }
  tryStart_ = offset_;
  const auto end = chunkEnd(offset_, file_.size(), run_.chunkSize());
  ticket_ =
      client_.patchUpload(target_, file_, digest_, offset_, end, delay, [this](SendEnd ended) {
        guarded([this, &ended] { patched(std::move(ended)); });
      });
}

void ResumablePath::patched(SendEnd end) {
  if (end.failure) {
    if (isFileFailure(end.failure)) {
      abandon(end.failure);
    } else {
      failedTry(end.failure, std::nullopt,
                end.whatFailed.empty() ? whatOf(end.failure) : end.whatFailed);
    }
    return;
  }
  const auto& answer = *end.answer;
  const auto told = uploadOffsetOf(answer.headers());
  if (answer.status() == 204 && told && *told > tryStart_ && *told <= file_.size()) {
    offset_ = *told;
    idleTries_ = 0;
    if (offset_ == file_.size()) {
      checkStored();
    } else {
      patch({}); // from the service's offset, to the next chunk's edge
    }
    return;
  }
  if (answer.status() == 409 &&
      uploadConflictOf(bodyText(answer)) == UploadConflict::objectExists) {
    objectExists();
    return;
  }
  if (answer.status() == 404) {
    startAfresh(); // the upload expired or was removed
    return;
  }
  const bool conflict = answer.status() == 409 || answer.status() == 204;
  if (!conflict && !isPassingAnswer(answer)) {
    refuse(answer, true);
    return;
  }
  failedTry(nullptr, answer, "HTTP " + std::to_string(answer.status()));
}

void ResumablePath::objectExists() {
  // Stored by someone else during the upload, which goes on as a replacement.
  host_.replacing();
  target_.upsert = true;
  writeRecord();
  ask(Head::resync, {});
}

void ResumablePath::failedTry(std::exception_ptr failure, std::optional<ServiceResponse> answer,
                              std::string whatFailed) {
  lastFailure_ = std::move(failure);
  retryAfter_ = answer ? retryAfterOf(*answer) : std::nullopt;
  lastAnswer_ = std::move(answer);
  lastWhat_ = std::move(whatFailed);
  ask(Head::afterFailure, {});
}

void ResumablePath::ask(Head why, std::chrono::milliseconds delay) {
  if (host_.stopped()) {
    finish({ResumableEnd::Kind::dropped, {}, {}});
    return;
  }
  ticket_ = client_.headUpload(target_, file_.path(), delay, [this, why](SendEnd end) {
    guarded([this, why, &end] { headed(why, std::move(end)); });
  });
}

void ResumablePath::headed(Head why, SendEnd end) {
  std::optional<std::uint64_t> told;
  if (!end.failure && end.answer->status() == 200) {
    told = uploadOffsetOf(end.answer->headers());
  }
  if (!end.failure && end.answer->status() == 404) {
    startAfresh();
    return;
  }
  if (why == Head::earlier) {
    if (!told || *told > file_.size()) {
      startAfresh(); // an upload that cannot be asked about starts again
      return;
    }
    offset_ = *told;
    if (offset_ == file_.size()) {
      checkStored();
      return;
    }
    run_.notice(file_.path() + ": resuming an earlier upload at " +
                progressText(offset_, file_.size()));
    patch({});
    return;
  }
  if (why == Head::resync && told && *told <= file_.size()) {
    offset_ = *told;
    offset_ == file_.size() ? checkStored() : patch({});
    return;
  }
  // The HEAD after a failed PATCH: it tells whether that try moved the offset.
  const bool moved = told && *told > tryStart_;
  idleTries_ = moved ? 0 : idleTries_ + 1;
  if (idleTries_ > client_.retries()) {
    if (client_.retries() > 0) {
      run_.notice(client_.giveUpNotice(file_.path(), lastWhat_));
    }
    if (lastAnswer_) {
      refuse(*lastAnswer_, false);
    } else {
      finish({ResumableEnd::Kind::failed, {}, lastFailure_ ? lastFailure_ : end.failure});
    }
    return;
  }
  const auto wait =
      idleTries_ == 0 ? std::chrono::milliseconds(0) : client_.resumeWait(idleTries_, retryAfter_);
  if (!told || *told > file_.size()) {
    ask(Head::afterFailure, wait); // a HEAD that failed is a try that moved nothing
    return;
  }
  offset_ = *told;
  run_.notice(file_.path() + ": " + lastWhat_ + "; resuming at " +
              progressText(offset_, file_.size()));
  if (offset_ == file_.size()) {
    checkStored();
    return;
  }
  patch(wait);
}

void ResumablePath::checkStored() {
  if (digest_.hashed() < file_.size()) {
    digest_.catchUpFrom(file_, file_.size());
  }
  ticket_ = client_.ask(file_.path(), [this](const Asked& answer) {
    guarded([this, &answer] {
      removeRecord();
      // The service said the upload is whole: no object at all holds other bytes too. A
      // question that got no answer leaves its word standing.
      if (answer.absent || (answer.stored && !BucketClient::holdsSentBytes(
                                                 *answer.stored, file_.size(), digest_.hex()))) {
        throw StoredBytesError(file_.path());
      }
      finish({ResumableEnd::Kind::stored, {}, {}});
    });
  });
}

void ResumablePath::abandon(std::exception_ptr failure) {
  // The file is not what the upload began with: nothing of it may be stored.
  removeRecord();
  ticket_ = client_.deleteUpload(target_, file_.path(), [this, failure](SendEnd) {
    finish({ResumableEnd::Kind::failed, {}, failure});
  });
}

void ResumablePath::refuse(const ServiceResponse& answer, bool forGood) {
  if (forGood) {
    removeRecord();
  }
  finish({ResumableEnd::Kind::refused, storageErrorFrom(answer).message(), {}});
}

void ResumablePath::writeRecord() {
  if (!lock_ || !created_) {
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
  lock_.reset(); // the next run may take the record at once
  // The host may let this path go: nothing of it is touched after.
  host_.ended(std::move(end));
}

} // namespace dorvs
