#pragma once

#include "common/environment.hpp"
#include "common/line_output.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "state/upload_records.hpp"
#include "storage/bucket_client.hpp"
#include "storage/resumable_settings.hpp"
#include "storage/stored_content.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace dorvs {

// What every resumable upload of a run shares: the settings, the notices, and the folder of
// the records of unfinished uploads, opened at the first upload that needs it. A folder that
// cannot be found, made or written is told once, and the run goes on without records.
class ResumableRun {
public:
  ResumableRun(const ResumableSettings& settings, Environment environment, NoticeSink notices);

  // Returns whether a file of size bytes goes by a resumable upload.
  bool covers(std::uint64_t size) const {
    return settings_.uploads == ResumableUploads::on && size > settings_.chunkSize;
  }
  std::uint64_t chunkSize() const { return settings_.chunkSize; }
  // Tells a notice on the error stream.
  void notice(const std::string& text) const;
  // Locks the record of objectName at origin; absent without records, or when another run
  // holds it (that run resumes it; this one makes its own upload).
  std::optional<RecordLock> lock(const std::string& origin, const std::string& objectName);
  // Tells that the records cannot be kept, once, and keeps no more of them.
  void giveUpRecords(const std::exception& error);

private:
  ResumableSettings settings_;
  Environment environment_;
  NoticeSink notices_;
  std::optional<UploadRecords> records_;
  bool opened_ = false;
  bool givenUp_ = false;
};

// How a resumable path ended.
struct ResumableEnd {
  enum class Kind {
    stored,  // the service holds the file
    refused, // the service refused it, as text says
    failed,  // the run ends on failure
    dropped, // the run stopped before it ended
  };
  Kind kind;
  std::string text;
  std::exception_ptr failure;
  bool resumed = false; // it went on from an earlier run's upload, taken from its record
  std::optional<int> status = std::nullopt; // of the last response of its requests
  int tries = 0; // of the PATCHes that carried its file, free resends aside
};

// What the publication gives a resumable path: where its lines and its end go.
struct ResumableHost {
  std::function<void()> replacing; // the object exists: the upload goes on with upsert
  std::function<void(ResumableEnd)> ended;
  // Whether the path comes after one that failed, so that none of its requests starts.
  std::function<bool()> stopped;
};

// One file sent by a resumable upload, chunk after chunk: creation, PATCHes from the
// service's offset, a HEAD after each failed PATCH, and a HEAD of the object at the end that
// checks the bytes stored against the digests taken as they were read. Progress is the highest
// offset the service confirmed: a try (a PATCH with the HEAD after it) that moved it does
// not count against the retries; tries in a row that moved nothing are bounded by them.
// While it runs, its record is kept, so that a later run resumes it.
class ResumablePath {
public:
  // The client, the run and the file must outlive the path; upsert says whether the object
  // is known to exist.
  ResumablePath(BucketRequests& client, ResumableRun& run, const FileSource& file, bool upsert,
                ResumableHost host);
  ResumablePath(const ResumablePath&) = delete;
  ResumablePath& operator=(const ResumablePath&) = delete;

  // Starts the upload: resumes an earlier run's, or makes a new one.
  void start();
  // Drops the request in flight if its body has not gone out whole, and then ends as dropped;
  // a request whose body went out whole runs on to its response.
  void dropIfUnsent();

private:
  // Where the upload stands: each state but the last has one request in flight, and the
  // end of that request is the only event that moves the upload on (onEnded).
  //
  //   start -> askingEarlier (a record of the same file) | replacingChanged (a record of
  //            another) | creating
  //   replacingChanged -> creating                   (the old upload deleted, or not)
  //   creating -> creating (with upsert, the object exists) | patching | ended (refused)
  //   patching -> patching (the offset moved) | askingAfterFailure | askingResync
  //               (the object appeared) | creating (the upload is gone) | abandoning (the
  //               file changed) | checking (the last byte stored) | ended (refused, or an
  //               offset beyond the file)
  //   askingEarlier -> patching | checking | creating (nothing to resume)
  //   askingResync, askingAfterFailure -> patching | checking | the same state (no offset
  //               of use, a try that moved nothing) | creating (the upload is gone) | ended
  //               (no tries left, or an offset that cannot lead on)
  //   checking -> ended (seen stored, or no response) | checking (asked again) | discarding
  //               (absent, or other bytes: the one more upload)
  //   discarding -> creating
  //   abandoning -> ended
  // Beyond the first upload of the run (made, or taken from a record of the same file), one
  // more is made at most: a creation past it ends the path. A host that stopped the run
  // turns any next request into the end, as dropped.
  enum class State {
    idle,
    replacingChanged,   // deleting an earlier run's upload of a file that changed since
    creating,           // making the upload
    patching,           // sending the bytes from offset_ to the next chunk's edge
    askingEarlier,      // asking the offset of an earlier run's upload
    askingAfterFailure, // asking the offset after a try that failed
    askingResync,       // asking the offset to go on with upsert after the object appeared
    checking,           // asking the object whether it holds the bytes sent
    discarding,         // deleting a whole upload whose object the service does not hold
    abandoning,         // deleting the upload of a file that changed under it
    ended,
  };

  // The most uploads a path makes or takes in a run.
  static constexpr int maxUploads = 2;

  // The last try that failed in a passing way, as the next new try tells it.
  struct FailedTry {
    std::exception_ptr failure;              // the failure, when no response came
    std::optional<ServiceResponse> response; // the response, when one came
    std::string what;
    std::optional<std::string> retryAfter;
  };

  // The one transition: the end of the request in flight moves the upload to its next state.
  void onEnded(std::variant<SendEnd, Asked> ended);
  void checked(const Asked& response);
  void checkWithoutResponse(const Asked& response);
  bool holdsOtherBytes(const StoredObject& stored) const;
  void resumeOrCreate();
  void create();
  void created(SendEnd end);
  void patch(std::chrono::milliseconds delay);
  void patched(SendEnd end);
  void ask(State asking, std::chrono::milliseconds delay);
  void headed(SendEnd end);
  static FailedTry failedHeadOf(SendEnd end);
  void askedEarlier(std::optional<std::uint64_t> told);
  void askedAfterFailure(std::uint64_t told, bool moved);
  void headFailed(FailedTry failed);
  bool noteOffset(std::uint64_t told);
  void endWith(const FailedTry& failed);
  void goOnFrom(std::uint64_t offset, std::chrono::milliseconds delay);
  void failedTry(FailedTry failed);
  void replacing();
  void objectExists();
  void checkStored(std::chrono::milliseconds delay);
  void abandon(std::exception_ptr failure);
  void startAfresh();
  void writeRecord();
  void removeRecord();
  void finish(ResumableEnd end);
  bool finishIfStopped();
  [[noreturn]] void failForGood(const std::string& text);
  void refuse(const ServiceResponse& response, bool forGood);
  void guarded(const std::function<void()>& step);

  BucketRequests& client_;
  ResumableRun& run_;
  const FileSource& file_;
  ResumableHost host_;
  std::string objectName_;
  RunningDigest digest_; // the MD5, and the multipart digest of the parts the service makes
  ResumableParts parts_; // whether the service's parts of the upload are those of digest_
  std::optional<RecordLock> lock_;
  UploadTarget target_;
  State state_ = State::idle;
  std::uint64_t offset_ = 0;       // the service's, as last told
  std::uint64_t confirmed_ = 0;    // the highest offset the service confirmed of this upload
  int belowInRow_ = 0;             // responses in a row that told an offset below confirmed_
  int uploadsMade_ = 0;            // uploads made or taken from a record in this run
  bool resumedEarlier_ = false;    // going on from an earlier run's upload
  int checkFailures_ = 0;          // end checks in a row that got no response
  bool toldReplacing_ = false;     // whether "File exists, updating" was told for the path
  std::uint64_t tryStart_ = 0;     // the offset the try in flight, or the last, began at
  int idleTries_ = 0;              // tries in a row that moved nothing
  RequestTicket ticket_ = 0;       // of the request in flight
  FailedTry lastFailed_;           // the last try that failed
  std::exception_ptr fileFailure_; // why the upload is abandoned: its file changed
  std::optional<int> lastStatus_;  // of the last response of its requests
  int patchTries_ = 0;             // of every PATCH that ended
};

} // namespace dorvs
