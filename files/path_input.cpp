#include "files/path_input.hpp"

#include "common/settings_error.hpp"
#include "files/file_read_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace dorvs {
namespace {

constexpr std::string_view pathsFromName = "DORVS_PATHS_FROM";
constexpr std::string_view standardInput = "-";

} // namespace

PathInput::PathInput(UniqueFd input, std::string name, std::size_t pieceBytes)
    : input_(std::move(input)), name_(std::move(name)),
      piece_(std::max<std::size_t>(pieceBytes, 1)) {}

std::optional<InputPath> PathInput::take() {
  while (taken_ < filled_) {
    const char* begin = piece_.data() + taken_;
    const char* end = piece_.data() + filled_;
    const char* nul = std::find(begin, end, '\0');
    append(begin, nul);
    taken_ = static_cast<std::size_t>(nul - piece_.data());
    if (nul != end) {
      ++taken_;
      return finishPath();
    }
  }
  // The last path may lack its NUL; a final NUL makes no empty path.
  if (atEnd_ && length_ > 0) {
    return finishPath();
  }
  return std::nullopt;
}

void PathInput::append(const char* begin, const char* end) {
  const auto bytes = static_cast<std::size_t>(end - begin);
  const auto room = longestInputPath - std::min(start_.size(), longestInputPath);
  start_.append(begin, std::min(bytes, room));
  length_ += bytes;
}

InputPath PathInput::finishPath() {
  InputPath path{std::move(start_), length_ > longestInputPath};
  start_.clear();
  length_ = 0;
  return path;
}

void PathInput::readPiece() {
  if (taken_ < filled_ || atEnd_) {
    return;
  }
  const auto bytes = ::read(input_.get(), piece_.data(), piece_.size());
  if (bytes > 0) {
    filled_ = static_cast<std::size_t>(bytes);
    taken_ = 0;
  } else if (bytes == 0) {
    atEnd_ = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    throw FileReadError(name_, std::strerror(errno));
  }
}

bool PathInput::ended() const {
  return atEnd_ && taken_ == filled_ && length_ == 0;
}

bool PathInput::waitReadable(std::chrono::milliseconds wait) const {
  pollfd watched{input_.get(), POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

std::optional<PathInput> openPathsFrom(const Environment& environment) {
  const auto value = environment(std::string(pathsFromName));
  if (!value) {
    return std::nullopt;
  }
  if (value->empty()) {
    throw SettingsError(std::string(pathsFromName) +
                        " is empty: set it to - for standard input, or to the name of a file "
                        "of paths each ended by a NUL byte");
  }
  if (*value == standardInput) {
    UniqueFd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!input) {
      throw SettingsError(std::string(pathsFromName) +
                          " is -, but standard input cannot be read: " + std::strerror(errno));
    }
    return PathInput(std::move(input), "the paths from standard input");
  }
  UniqueFd input(::open(value->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!input) {
    throw SettingsError(std::string(pathsFromName) + " names a file that cannot be opened: " +
                        *value + ": " + std::strerror(errno));
  }
  return PathInput(std::move(input), "the paths from " + *value);
}

} // namespace dorvs
