/*
 * Checks which folder the records of unfinished uploads go to and when that folder is refused. The
 * path tests work from a made-up environment alone; the others make folders below a scratch folder
 * and read back their permission bits, or construct UploadRecords on them, which throws
 * StateFolderError for a folder it cannot make or will not use. The expected messages are spelled
 * out in full, so a change of their wording has to be made here as well.
 */
#include "state/state_folder.hpp"
#include "state/upload_records.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/scratch.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dorvs {
namespace {

using testing::environmentOf;

// lstat reports on the path itself, so a symbolic link would show its own mode and not its
// target's. The mask 07777 drops the file type and keeps the permission bits with setuid, setgid
// and sticky. If lstat fails, the check is recorded and the zeroed status gives 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class StateFolderTest : public ::testing::Test {
protected:
  const testing::ScratchFolder scratch_{"dorvs-state"};
};

TEST(StateFolderPathTest, FollowsTheBaseDirectoryRules) {
  const struct {
    std::map<std::string, std::string> variables;
    std::string folder;
  } cases[] = {
      {{{"XDG_STATE_HOME", "/srv/state"}, {"HOME", "/home/ana"}}, "/srv/state/dorvs/uploads"},
      {{{"XDG_STATE_HOME", "/srv/state/"}}, "/srv/state/dorvs/uploads"},
      // A relative or empty XDG_STATE_HOME is ignored.
      {{{"XDG_STATE_HOME", "state"}, {"HOME", "/home/ana"}},
       "/home/ana/.local/state/dorvs/uploads"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/ana"}}, "/home/ana/.local/state/dorvs/uploads"},
      {{{"HOME", "/home/ana"}}, "/home/ana/.local/state/dorvs/uploads"},
      {{{"HOME", "/"}}, "/.local/state/dorvs/uploads"},
  };
  for (const auto& example : cases) {
    // Comparing the normal form makes this a check of the place, not of its spelling: a doubled
    // slash in the result would not fail it.
    EXPECT_EQ(uploadRecordsFolder(environmentOf(example.variables)).lexically_normal(),
              std::filesystem::path(example.folder))
        << example.folder;
  }
}

TEST(StateFolderPathTest, RefusesWithoutAnAbsoluteFolder) {
  // The last case has both variables set and both unusable: "state" is relative, and "~" is no
  // absolute path either, as no shell expands it here.
  for (const auto& variables : std::initializer_list<std::map<std::string, std::string>>{
           {}, {{"HOME", ""}}, {{"HOME", "ana"}}, {{"XDG_STATE_HOME", "state"}, {"HOME", "~"}}}) {
    try {
      uploadRecordsFolder(environmentOf(variables));
      ADD_FAILURE() << "found a folder";
    } catch (const StateFolderError& error) {
      EXPECT_STREQ(error.what(), "Cannot keep records of unfinished uploads: neither "
                                 "XDG_STATE_HOME nor HOME is an absolute path");
    }
  }
}

TEST_F(StateFolderTest, MakesEachMissingFolder0700AndLeavesTheOthers) {
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  const auto folder = scratch_.path() / "state" / "dorvs" / "uploads";
  // umask belongs to the whole process, so the old value is kept and put back before the checks.
  // With 0 nothing is masked, and a mode that is too wide would show; with 0277 a plain mkdir of
  // mode 0700 would give 0500, and an ordinary owner could make nothing inside.
  const auto mask = ::umask(0);
  makeStateFolder(folder);
  ::umask(0077 | 0200); // a narrow mask does not narrow the folders either
  makeStateFolder(scratch_.path() / "other" / "uploads");
  ::umask(mask);
  for (const auto& made : {scratch_.path() / "state", scratch_.path() / "state" / "dorvs", folder,
                           scratch_.path() / "other", scratch_.path() / "other" / "uploads"}) {
    EXPECT_EQ(modeOf(made), 0700u) << made;
  }
  EXPECT_EQ(modeOf(scratch_.path()), 0755u);
  makeStateFolder(folder); // again: nothing to do
  EXPECT_EQ(modeOf(folder), 0700u);
}

// Permission bits do not stop root, so the folder is made impossible instead.
TEST_F(StateFolderTest, RefusesAFolderThatCannotBeMade) {
  std::ofstream(scratch_.path() / "file") << "x";
  // The link's target does not exist, yet the name is taken: mkdir on it fails with EEXIST, hence
  // "File exists" below.
  std::filesystem::create_symlink(scratch_.path() / "nowhere", scratch_.path() / "dangling");
  const struct {
    std::filesystem::path stateHome;
    std::string reason;
  } cases[] = {
      {scratch_.path() / "file" / "state", "Not a directory"},
      {scratch_.path() / "file", "Not a directory"},
      {scratch_.path() / "dangling", "File exists"},
  };
  for (const auto& example : cases) {
    const auto folder =
        uploadRecordsFolder(environmentOf({{"XDG_STATE_HOME", example.stateHome.string()}}));
    try {
      UploadRecords records(folder);
      ADD_FAILURE() << "made " << folder;
    } catch (const StateFolderError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot make the folder " + folder.string() +
                    " for the records of unfinished uploads: " + example.reason);
    }
  }
}

// Records only where no one else can plant one: the folder and the one above are checked.
TEST_F(StateFolderTest, OpensOnlyAFolderOfTheUsersOwnThatNoOneElseCanWrite) {
  const auto above = scratch_.path() / "dorvs";
  const auto folder = above / "uploads";
  struct Case {
    std::filesystem::path changed;
    mode_t mode;
    uid_t owner;
    const char* told; // empty when the folder opens
  };
  std::vector<Case> cases = {
      {folder, 0700, ::geteuid(), ""},
      {folder, 0755, ::geteuid(), ""},
      {above, 0711, ::geteuid(), ""},
      {folder, 0770, ::geteuid(), "is writable by group or others"},
      {folder, 0703, ::geteuid(), "is writable by group or others"},
      {above, 0777, ::geteuid(), "is writable by group or others"},
      {above, 01777, ::geteuid(), "is writable by group or others"},
  };
  // Only root can give a folder away, so the two cases of a foreign owner are added for root
  // alone.
  if (::geteuid() == 0) {
    cases.push_back({folder, 0700, 65534, "is owned by another user"});
    cases.push_back({above, 0700, 65534, "is owned by another user"});
  }
  for (const auto& [changed, mode, owner, told] : cases) {
    makeStateFolder(folder);
    ASSERT_EQ(::chmod(changed.c_str(), mode), 0);
    ASSERT_EQ(::chown(changed.c_str(), owner, static_cast<gid_t>(-1)), 0);
    try {
      const UploadRecords records(folder);
      EXPECT_EQ(std::string(told), "") << changed << " " << std::oct << mode;
    } catch (const StateFolderError& error) {
      EXPECT_EQ(error.what(),
                "The folder " + changed.string() + " of the records of unfinished uploads " + told)
          << std::oct << mode;
    }
    // Removing the upper folder takes the changed mode or owner with it, so the next case starts
    // from two freshly made 0700 folders.
    std::filesystem::remove_all(above);
  }
}

} // namespace
} // namespace dorvs
