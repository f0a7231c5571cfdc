#pragma once

#include "common/environment.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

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

} // namespace dorvs
