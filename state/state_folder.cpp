#include "state/state_folder.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvs {
namespace {

constexpr mode_t folderMode = 0700;

// Returns the variable's value when it is an absolute path; the XDG base directory rules
// ignore a relative one.
std::optional<std::filesystem::path> absoluteFolder(const Environment& environment,
                                                    const std::string& name) {
  const auto value = environment(name);
  if (!value || value->empty() || value->front() != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

[[noreturn]] void refuseFolder(const std::filesystem::path& folder, int error) {
  throw StateFolderError("Cannot make the folder " + folder.string() +
                         " for the records of unfinished uploads: " + std::strerror(error));
}

// Returns whether step is a folder already; throws when it is something else.
bool isFolder(const std::filesystem::path& step, const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(step.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      refuseFolder(folder, errno);
    }
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    refuseFolder(folder, ENOTDIR);
  }
  return true;
}

// Makes one folder with mode 0700 whatever the umask; an existing folder stays as it is.
void makeOneFolder(const std::filesystem::path& step, const std::filesystem::path& folder) {
  if (isFolder(step, folder)) {
    return;
  }
  if (::mkdir(step.c_str(), folderMode) != 0) {
    // Another run may have made it in the meantime; a link to nowhere stays refused.
    const int error = errno;
    if (error == EEXIST && isFolder(step, folder)) {
      return;
    }
    refuseFolder(folder, error);
  }
  if (::chmod(step.c_str(), folderMode) != 0) {
    refuseFolder(folder, errno);
  }
}

// Opens a folder by path, or by name in the folder above; throws with the system's reason.
UniqueFd openFolder(int above, const std::filesystem::path& path,
                    const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::openat(above, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw StateFolderError("Cannot open the folder " + folder.string() +
                           " of the records of unfinished uploads: " + std::strerror(errno));
  }
  return UniqueFd(fd);
}

void checkPrivate(const UniqueFd& opened, const std::filesystem::path& shown) {
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    throw StateFolderError("Cannot open the folder " + shown.string() +
                           " of the records of unfinished uploads: " + std::strerror(errno));
  }
  if (const auto problem = privacyProblem(status); !problem.empty()) {
    throw StateFolderError("The folder " + shown.string() +
                           " of the records of unfinished uploads " + problem);
  }
}

} // namespace

std::string privacyProblem(const struct stat& status) {
  if (status.st_uid != ::geteuid()) {
    return "is owned by another user";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "is writable by group or others";
  }
  return {};
}

UniqueFd openPrivateFolder(const std::filesystem::path& folder) {
  // The folder above is the tool's own too ("dorvs"): whoever can write it can swap the other.
  const auto above = folder.parent_path();
  const auto aboveFd = openFolder(AT_FDCWD, above, above);
  checkPrivate(aboveFd, above);
  auto opened = openFolder(aboveFd.get(), folder.filename(), folder);
  checkPrivate(opened, folder);
  return opened;
}

std::filesystem::path uploadRecordsFolder(const Environment& environment) {
  if (const auto stateHome = absoluteFolder(environment, "XDG_STATE_HOME")) {
    return *stateHome / "dorvs" / "uploads";
  }
  if (const auto home = absoluteFolder(environment, "HOME")) {
    return *home / ".local" / "state" / "dorvs" / "uploads";
  }
  throw StateFolderError("Cannot keep records of unfinished uploads: neither XDG_STATE_HOME nor "
                         "HOME is an absolute path");
}

void makeStateFolder(const std::filesystem::path& folder) {
  std::filesystem::path step;
  for (const auto& part : folder) {
    step /= part;
    if (part != "/" && !part.empty()) {
      makeOneFolder(step, folder);
    }
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw StateFolderError("Cannot write in the folder " + folder.string() +
                           " of the records of unfinished uploads: " + std::strerror(errno));
  }
}

} // namespace dorvs
