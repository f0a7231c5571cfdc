/*
 * Exercises the store of upload records on a real folder, where an upload has a JSON file and a
 * lock file, both named after a digest of its origin and object name. A caller first takes the
 * lock and then reads, writes or removes the record through it; resetting or destroying the lock
 * object gives it up. Some tests plant files straight under the expected names to see how read
 * treats what it did not write, and then look at the files that are left.
 */
#include "state/state_folder.hpp"
#include "state/upload_records.hpp"
#include "tests/support/scratch.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dorvs {
namespace {

constexpr auto origin = "https://myproject.example.com:443";
constexpr auto objectName = "docs/report.pdf";

// The origin and objectName are those of the locks taken below, as a lock does not accept the
// record of another upload.
UploadRecord sampleRecord() {
  return {"https://myproject.example.com/storage/v1/upload/resumable/ZG9ydi9kb2Nz",
          origin,
          objectName,
          false,
          6291456,
          {2049, 1311768, 41943040, 1700000000123456789, 1700000000123456789}};
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class UploadRecordsTest : public ::testing::Test {
protected:
  // Only names are worked out here; the folder itself comes into being when a test constructs
  // UploadRecords, so a test that plants files has to do that first.
  void SetUp() override {
    folder_ = scratch_.path() / "dorvs" / "uploads";
    digest_ = recordDigest(origin, objectName);
  }

  std::filesystem::path recordPath() const { return folder_ / (digest_ + ".json"); }
  std::filesystem::path lockPath() const { return folder_ / (digest_ + ".lock"); }

  const testing::ScratchFolder scratch_{"dorvs-records"};
  std::filesystem::path folder_;
  std::string digest_;
};

TEST(RecordDigestTest, IsTheSha256OfTheOriginAndTheNameApart) {
  // The digest is the file name a later run looks for, so its value is fixed: computed in another
  // way, it would no longer lead to the records already on disk.
  EXPECT_EQ(recordDigest(origin, objectName),
            "8ab9e6bf095acd2ec77d0896ab863dc87c27777278e0c7b2825fe762b63ff69a");
  EXPECT_NE(recordDigest("https://a.example.com:443", "b/c"),
            recordDigest("https://a.example.com:443b", "/c"));
}

TEST_F(UploadRecordsTest, KeepsARecordWithPrivateModesUntilItIsRemoved) {
  const UploadRecords records(folder_);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(scratch_.path() / "dorvs"), 0700u);
  {
    auto lock = records.lock(origin, objectName);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->read(), std::nullopt);
    lock->write(sampleRecord());
    EXPECT_EQ(lock->read(), sampleRecord());
  }
  EXPECT_EQ(modeOf(recordPath()), 0600u);
  EXPECT_EQ(contentOf(recordPath()), recordText(sampleRecord()));
  // The temporary UploadRecords is gone after this statement; the lock has to work without it.
  auto lock = UploadRecords(folder_).lock(origin, objectName); // a later run
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->read(), sampleRecord());
  lock->remove();
  EXPECT_EQ(lock->read(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_TRUE(std::filesystem::exists(lockPath())); // held still
  lock.reset();
  // Nothing is left of an upload that has no record.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(UploadRecordsTest, ReplacesTheRecordWholeBesideALockThatStays) {
  const UploadRecords records(folder_);
  auto lock = records.lock(origin, objectName);
  ASSERT_TRUE(lock);
  lock->write(sampleRecord());
  // The inode shows whether the lock file is still the same file after the write. Were it
  // replaced, a second run could lock the new file while the first still holds the old one.
  struct stat before {};
  ASSERT_EQ(::stat(lockPath().c_str(), &before), 0);
  auto changed = sampleRecord();
  changed.upsert = true;
  changed.location += "/x";
  // A temporary file left by a run that ended midway is written over.
  std::ofstream(folder_ / (digest_ + ".json.new")) << "half a rec";
  ::chmod((folder_ / (digest_ + ".json.new")).c_str(), 0644);
  lock->write(changed);
  EXPECT_EQ(lock->read(), changed);
  auto another = changed;
  another.objectName = "docs/other.pdf";
  // A record for another object is refused as a programming error, and the next check shows that
  // the stored one was not touched.
  EXPECT_THROW(lock->write(another), std::logic_error);
  EXPECT_EQ(lock->read(), changed);
  EXPECT_EQ(modeOf(recordPath()), 0600u);
  struct stat after {};
  ASSERT_EQ(::stat(lockPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The two entries are the record and the lock file; the temporary file must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(UploadRecordsTest, GivesTheLockToOneHolderAtATime) {
  const UploadRecords records(folder_);
  auto first = records.lock(origin, objectName);
  ASSERT_TRUE(first);
  // A held lock is answered with an empty result, not by waiting for it, even within one process
  // and through a second UploadRecords.
  EXPECT_FALSE(records.lock(origin, objectName));
  EXPECT_FALSE(UploadRecords(folder_).lock(origin, objectName));
  EXPECT_TRUE(records.lock(origin, "docs/other.pdf")); // another upload
  first.reset();
  EXPECT_TRUE(records.lock(origin, objectName));
}

TEST_F(UploadRecordsTest, RemovesWhatIsNoRecordOfThisUpload) {
  const UploadRecords records(folder_);
  auto otherObject = sampleRecord();
  otherObject.objectName = "docs/other.pdf";
  auto otherOrigin = sampleRecord();
  otherOrigin.origin = "https://other.example.com:443";
  const std::string texts[] = {
      "{\"version\": 1",
      recordText(sampleRecord()).substr(0, 100),
      "{\"version\": 1, \"location\": \"https://a\"}",
      recordText(otherObject),
      recordText(otherOrigin),
      recordText(sampleRecord()) + std::string(64 * 1024, ' '), // valid, but too big
  };
  for (const auto& text : texts) {
    // The stream is a temporary, closed at the end of the statement, so the whole text is in the
    // file before read looks at it.
    std::ofstream(recordPath(), std::ios::binary) << text;
    auto lock = records.lock(origin, objectName);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->read(), std::nullopt) << text.substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << text.substr(0, 200);
  }
  // Nor is a symbolic link one, even to a good record.
  std::ofstream(scratch_.path() / "elsewhere.json") << recordText(sampleRecord());
  // The name is free again because the last read in the loop removed the file; create_symlink
  // would fail on a taken name.
  std::filesystem::create_symlink(scratch_.path() / "elsewhere.json", recordPath());
  auto lock = records.lock(origin, objectName);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->read(), std::nullopt);
  EXPECT_FALSE(std::filesystem::is_symlink(recordPath()));
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "elsewhere.json"));
}

// A record another user could have written is no word of this user's: it is told and left.
TEST_F(UploadRecordsTest, IgnoresARecordAnotherUserOwnsOrCanWrite) {
  const UploadRecords records(folder_);
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* told; // empty when the record is read
  };
  std::vector<Case> cases = {
      {0600, ::geteuid(), ""},
      {0644, ::geteuid(), ""},
      {0400, ::geteuid(), ""},
      {0620, ::geteuid(), "is writable by group or others"},
      {0602, ::geteuid(), "is writable by group or others"},
      {0666, ::geteuid(), "is writable by group or others"},
  };
  if (::geteuid() == 0) {
    cases.push_back({0600, 65534, "is owned by another user"});
  }
  for (const auto& [mode, owner, told] : cases) {
    std::ofstream(recordPath(), std::ios::binary) << recordText(sampleRecord());
    ASSERT_EQ(::chmod(recordPath().c_str(), mode), 0);
    ASSERT_EQ(::chown(recordPath().c_str(), owner, static_cast<gid_t>(-1)), 0);
    std::vector<std::string> notices;
    auto lock = records.lock(origin, objectName);
    ASSERT_TRUE(lock);
    // The notices are gathered to check that exactly one line is told for an ignored record and
    // none for a good one.
    const auto read = lock->read([&notices](const std::string& line) { notices.push_back(line); });
    if (std::string(told).empty()) {
      EXPECT_EQ(read, sampleRecord()) << std::oct << mode;
      EXPECT_TRUE(notices.empty());
    } else {
      EXPECT_EQ(read, std::nullopt) << std::oct << mode;
      EXPECT_EQ(notices, std::vector<std::string>{"ignoring the record " + recordPath().string() +
                                                  " of an earlier upload: it " + told});
      EXPECT_EQ(contentOf(recordPath()), recordText(sampleRecord())); // left as it was
    }
    // A record left behind at 0400 could not be written over by an ordinary user in the next turn.
    // Unlinking it asks for write permission on the folder, not on the file.
    lock->remove();
  }
}

// Permission bits do not stop root: the record's temporary name is taken by a folder instead.
TEST_F(UploadRecordsTest, RefusesARecordThatCannotBeWritten) {
  const UploadRecords records(folder_);
  // Opening a folder for writing fails with EISDIR, for root too, and the failure must leave
  // nothing under the record's own name.
  std::filesystem::create_directory(folder_ / (digest_ + ".json.new"));
  auto lock = records.lock(origin, objectName);
  ASSERT_TRUE(lock);
  try {
    lock->write(sampleRecord());
    ADD_FAILURE() << "wrote the record";
  } catch (const StateFolderError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot write a record in the folder " + folder_.string() +
                  " of the records of unfinished uploads: Is a directory");
  }
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

} // namespace
} // namespace dorvs
