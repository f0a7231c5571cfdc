#pragma once

#include "common/line_output.hpp"
#include "common/unique_fd.hpp"
#include "state/upload_record.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace dorvs {

// Returns the name the files of an upload's record share: the SHA-256, in lower-case hex, of
// the base URL's origin text and the object name.
std::string recordDigest(const std::string& origin, const std::string& objectName);

// The lock on the record of one upload, held while the upload runs. Only its holder reads,
// replaces or removes the record. The lock file ({digest}.lock) is never renamed, so the lock
// outlasts every replacement of the record ({digest}.json); it is removed on release when no
// record is left.
class RecordLock {
public:
  RecordLock(RecordLock&&) noexcept = default;
  RecordLock& operator=(RecordLock&&) = delete;
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  ~RecordLock();

  // Returns the record, absent when there is none. Removes a record that is not one (not
  // JSON, a field missing, of another type or out of bounds, bigger than 64 KiB) or that
  // names another origin or object, and returns absent. Leaves a record that another user
  // owns or can write, tells ignored why, and returns absent. Throws StateFolderError when
  // the folder cannot be read.
  std::optional<UploadRecord> read(const NoticeSink& ignored = {});
  // Replaces the record at once: a new file beside it, flushed to the disk, then renamed over
  // it. Throws StateFolderError when it cannot be written, std::logic_error when record names
  // another origin or object than the lock.
  void write(const UploadRecord& record);
  // Removes the record; the lock stays held. Throws StateFolderError when it cannot.
  void remove();

private:
  friend class UploadRecords;
  RecordLock(UniqueFd folder, UniqueFd lock, std::filesystem::path folderPath, std::string digest,
             std::string origin, std::string objectName);

  UniqueFd folder_;
  UniqueFd lock_;
  std::filesystem::path folderPath_;
  std::string digest_;
  std::string origin_;
  std::string objectName_;
};

// The folder of the records of unfinished uploads, one record per origin and object name.
class UploadRecords {
public:
  // Makes the folder as needed (0700) and opens it; throws StateFolderError, also when it or
  // the folder above is another user's or writable by group or others.
  explicit UploadRecords(std::filesystem::path folder);

  // Returns the folder's path.
  const std::filesystem::path& folder() const { return folder_; }
  // Locks the record of objectName at origin without waiting; absent when another holder has
  // it. Throws StateFolderError when the lock file cannot be made or locked.
  std::optional<RecordLock> lock(const std::string& origin, const std::string& objectName) const;

private:
  std::filesystem::path folder_;
  UniqueFd descriptor_;
};

} // namespace dorvs
