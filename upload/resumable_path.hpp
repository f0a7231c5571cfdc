#pragma once

#include "common/environment.hpp"
#include "common/line_output.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "state/upload_records.hpp"
#include "storage/bucket_client.hpp"
#include "storage/resumable_settings.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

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
// checks the bytes stored against the MD5 taken as they were read. A try (a PATCH with the
// HEAD before it) that moved the service's offset does not count against the retries; tries
// in a row that moved nothing are bounded by them. While it runs, its record is kept, so
// that a later run resumes it.
class ResumablePath {
public:
  // The client, the run and the file must outlive the path; upsert says whether the object
  // is known to exist.
  ResumablePath(BucketClient& client, ResumableRun& run, const FileSource& file, bool upsert,
                ResumableHost host);
  ResumablePath(const ResumablePath&) = delete;
  ResumablePath& operator=(const ResumablePath&) = delete;

  // Starts the upload: resumes an earlier run's, or makes a new one.
  void start();
  // Drops the request in flight if its body has not gone out whole, and then ends as dropped;
  // a request whose body went out whole runs on to its answer.
  void dropIfUnsent();

private:
  // Why the upload's offset is asked: an earlier run's upload is resumed, a try failed, or
  // the upload goes on from the offset with upsert after the object appeared.
  enum class Head { earlier, afterFailure, resync };

  void resumeOrCreate();
  void create();
  void created(SendEnd end);
  void patch(std::chrono::milliseconds delay);
  void patched(SendEnd end);
  void ask(Head why, std::chrono::milliseconds delay);
  void headed(Head why, SendEnd end);
  void resumeAt(std::uint64_t offset);
  void failedTry(std::exception_ptr failure, std::optional<ServiceResponse> answer,
                 std::string whatFailed);
  void objectExists();
  void checkStored();
  void abandon(std::exception_ptr failure);
  void startAfresh();
  void writeRecord();
  void removeRecord();
  void finish(ResumableEnd end);
  void refuse(const ServiceResponse& answer, bool forGood);
  void guarded(const std::function<void()>& step);

  BucketClient& client_;
  ResumableRun& run_;
  const FileSource& file_;
  ResumableHost host_;
  std::string objectName_;
  RunningDigest digest_;
  std::optional<RecordLock> lock_;
  UploadTarget target_;
  bool created_ = false;       // target_ names an upload
  std::uint64_t offset_ = 0;   // the service's, as last told
  std::uint64_t tryStart_ = 0; // the offset before the failed try
  int idleTries_ = 0;          // tries in a row that moved nothing
  RequestTicket ticket_ = 0;   // of the request in flight
  std::exception_ptr lastFailure_;
  std::optional<ServiceResponse> lastAnswer_;
  std::string lastWhat_;
  std::optional<std::string> retryAfter_;
};

} // namespace dorvs
