#pragma once

#include "common/environment.hpp"
#include "common/unique_fd.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace dorvs {

// The folder of the records of unfinished uploads cannot be found, made, read or written.
// The caller tells it once and goes on without records.
class StateFolderError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Returns the folder of the records of unfinished uploads: $XDG_STATE_HOME/dorvs/uploads when
// XDG_STATE_HOME is an absolute path, else $HOME/.local/state/dorvs/uploads. Throws
// StateFolderError when neither names an absolute path.
std::filesystem::path uploadRecordsFolder(const Environment& environment);

// Makes folder and every missing folder above it, each with mode 0700, and checks that the
// folder can be written. Throws StateFolderError with the system's reason.
void makeStateFolder(const std::filesystem::path& folder);

// Returns why a file or folder that status describes may not hold records: "is owned by
// another user" or "is writable by group or others"; empty when it may.
std::string privacyProblem(const struct stat& status);

// Opens folder and checks, on the opened descriptors, that it and the folder above it are
// the running user's own and writable by no one else, as ssh treats ~/.ssh: a record another
// user could plant would lead the key where that user chose. Throws StateFolderError.
UniqueFd openPrivateFolder(const std::filesystem::path& folder);

} // namespace dorvs
