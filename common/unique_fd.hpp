#pragma once

#include <unistd.h>
#include <utility>

namespace dorvs {

// Owns a file descriptor and closes it once, when it goes out of scope.
class UniqueFd {
public:
  UniqueFd() = default;
  // Takes fd, which may be -1 for none.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Returns the descriptor, -1 when there is none.
  int get() const { return fd_; }
  // Returns whether a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now and returns close's result (0 when none was held).
  int reset() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
  int fd_ = -1;
};

} // namespace dorvs
