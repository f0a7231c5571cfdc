#include "state/upload_records.hpp"

#include "common/hex.hpp"
#include "state/state_folder.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>

namespace dorvs {
namespace {

constexpr mode_t recordMode = 0600;
// A record is a few hundred bytes; anything past this is not one.
constexpr std::size_t maxRecordSize = 64 * 1024;
// Opening and locking lose to a holder that removes the lock file in between only as often
// as the holder ends in that moment; past these tries the lock counts as held.
constexpr int lockTries = 8;

std::string reasonOf(int error) {
  return std::strerror(error);
}

[[noreturn]] void refuseRecords(const std::string& what, const std::filesystem::path& folder,
                                int error) {
  throw StateFolderError("Cannot " + what + " in the folder " + folder.string() +
                         " of the records of unfinished uploads: " + reasonOf(error));
}

// Opens name in folder; the descriptor is empty on failure, with errno set.
UniqueFd openAt(int folder, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Returns whether fd is still the file that name gives in folder: a holder that ended
// between this opening and this locking may have removed it.
bool isStillNamed(int fd, int folder, const std::string& name) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const auto count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Reads at most limit + 1 bytes, so that a longer file shows as longer than limit; absent on
// a read error, with errno set.
std::optional<std::string> readBounded(int fd, std::size_t limit) {
  std::string text(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const auto count = ::read(fd, text.data() + filled, text.size() - filled);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  return text;
}

} // namespace

std::string recordDigest(const std::string& origin, const std::string& objectName) {
  // A NUL byte appears in neither part, so no two pairs give the same input.
  std::string input = origin;
  input += '\0';
  input += objectName;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("The SHA-256 digest cannot be computed");
  }
  return hexOf(digest.data(), length, HexLetters::lower);
}

RecordLock::RecordLock(UniqueFd folder, UniqueFd lock, std::filesystem::path folderPath,
                       std::string digest, std::string origin, std::string objectName)
    : folder_(std::move(folder)), lock_(std::move(lock)), folderPath_(std::move(folderPath)),
      digest_(std::move(digest)), origin_(std::move(origin)), objectName_(std::move(objectName)) {}

RecordLock::~RecordLock() {
  if (!lock_) {
    return;
  }
  // Without a record the lock file has no more use; it goes while still locked, and a run
  // that opened it in the meantime sees that it went.
  struct stat status {};
  const auto recordName = digest_ + ".json";
  if (::fstatat(folder_.get(), recordName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    ::unlinkat(folder_.get(), (digest_ + ".lock").c_str(), 0);
  }
}

std::optional<UploadRecord> RecordLock::read(const NoticeSink& ignored) {
  const auto name = digest_ + ".json";
  const auto fd = openAt(folder_.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    if (errno != ELOOP) { // a symbolic link is no record of ours
      refuseRecords("read a record", folderPath_, errno);
    }
  }
  std::optional<UploadRecord> record;
  struct stat status {};
  const bool opened = fd && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
  if (const auto problem = opened ? privacyProblem(status) : std::string(); !problem.empty()) {
    // Another user's words: neither read nor removed, and replaced by the next record written.
    if (ignored) {
      ignored("ignoring the record " + (folderPath_ / name).string() +
              " of an earlier upload: it " + problem);
    }
    return std::nullopt;
  }
  if (opened && static_cast<std::uint64_t>(status.st_size) <= maxRecordSize) {
    const auto text = readBounded(fd.get(), maxRecordSize);
    if (!text) {
      refuseRecords("read a record", folderPath_, errno);
    }
    if (text->size() <= maxRecordSize) {
      record = recordFromText(*text);
    }
  }
  if (record && record->origin == origin_ && record->objectName == objectName_) {
    return record;
  }
  remove();
  return std::nullopt;
}

void RecordLock::write(const UploadRecord& record) {
  if (record.origin != origin_ || record.objectName != objectName_) {
    throw std::logic_error("A record lock writes only the record of its own upload");
  }
  const auto name = digest_ + ".json";
  const auto temporary = digest_ + ".json.new";
  auto fd = openAt(folder_.get(), temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, recordMode);
  // A file left by a run that ended midway may have another mode.
  if (!fd || ::fchmod(fd.get(), recordMode) != 0 || !writeAll(fd.get(), recordText(record)) ||
      ::fsync(fd.get()) != 0 || fd.reset() != 0 ||
      ::renameat(folder_.get(), temporary.c_str(), folder_.get(), name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder_.get(), temporary.c_str(), 0);
    refuseRecords("write a record", folderPath_, error);
  }
  // The rename lasts only once the folder itself reaches the disk.
  if (::fsync(folder_.get()) != 0) {
    refuseRecords("write a record", folderPath_, errno);
  }
}

void RecordLock::remove() {
  if (::unlinkat(folder_.get(), (digest_ + ".json").c_str(), 0) != 0 && errno != ENOENT) {
    refuseRecords("remove a record", folderPath_, errno);
  }
}

UploadRecords::UploadRecords(std::filesystem::path folder) : folder_(std::move(folder)) {
  makeStateFolder(folder_);
  descriptor_ = openPrivateFolder(folder_);
}

std::optional<RecordLock> UploadRecords::lock(const std::string& origin,
                                              const std::string& objectName) const {
  const auto digest = recordDigest(origin, objectName);
  const auto name = digest + ".lock";
  for (int attempt = 0; attempt < lockTries; ++attempt) {
    // Read only: flock needs no more, and a mode narrowed by the umask keeps it working.
    auto fd = openAt(descriptor_.get(), name, O_RDONLY | O_CREAT | O_NOFOLLOW, recordMode);
    if (!fd) {
      refuseRecords("make a lock file", folder_, errno);
    }
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) {
        return std::nullopt;
      }
      refuseRecords("lock a record", folder_, errno);
    }
    if (isStillNamed(fd.get(), descriptor_.get(), name)) {
      UniqueFd folder(::fcntl(descriptor_.get(), F_DUPFD_CLOEXEC, 0));
      if (!folder) {
        refuseRecords("open the folder", folder_, errno);
      }
      return RecordLock(std::move(folder), std::move(fd), folder_, digest, origin, objectName);
    }
  }
  return std::nullopt;
}

} // namespace dorvs
