// The observer that draws on the error stream, with the error stream on a pseudo-terminal.

#include "terminal/terminal.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace dorvs {
namespace {

// A pseudo-terminal put in place of the error stream while alive; what was written to it can
// be read back from its other end.
class ErrorStreamOnTerminal {
public:
  ErrorStreamOnTerminal() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
      return;
    }
    const int terminal = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY);
    if (terminal < 0) {
      return;
    }
    const winsize size{1, 40, 0, 0};
    ::ioctl(terminal, TIOCSWINSZ, &size);
    savedErrors_ = ::dup(STDERR_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    ::close(terminal);
  }
  ~ErrorStreamOnTerminal() {
    if (savedErrors_ >= 0) {
      ::dup2(savedErrors_, STDERR_FILENO);
      ::close(savedErrors_);
    }
    if (controller_ >= 0) {
      ::close(controller_);
    }
  }
  ErrorStreamOnTerminal(const ErrorStreamOnTerminal&) = delete;
  ErrorStreamOnTerminal& operator=(const ErrorStreamOnTerminal&) = delete;

  bool ready() const { return savedErrors_ >= 0; }

  // Returns what was written to the terminal since the last call, waiting (within a generous
  // deadline) until at least the bytes expected have come through.
  std::string received(std::size_t expected) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    for (;;) {
      const auto got = ::read(controller_, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (bytes.size() >= expected || std::chrono::steady_clock::now() > deadline) {
        return bytes;
      }
      pollfd readable{controller_, POLLIN, 0};
      ::poll(&readable, 1, 100);
    }
  }

private:
  int controller_ = -1;
  int savedErrors_ = -1;
};

const Environment noVariables = [](const std::string&) { return std::optional<std::string>(); };

TEST(TerminalProgressTest, DrawsTheRunsLineOnTheErrorStreamAndErasesItForOtherLines) {
  ErrorStreamOnTerminal terminal;
  ASSERT_TRUE(terminal.ready());
  auto progress = terminalProgress(noVariables);
  ASSERT_NE(progress, nullptr);

  progress->runProgress({0, 2, 0, 2048});
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  progress->runProgress({1, 2, 0, 2048});
  const std::string drawing = "\r1/2 files  0 B / 2.0 KiB  0%  0 B/s\x1b[K";
  const std::string erasing = "\r\x1b[K";
  EXPECT_EQ(terminal.received(drawing.size()), drawing);
  // A line bound for the same terminal takes the row; the run's end has nothing left to erase.
  const auto filter = lineFilterFor(STDERR_FILENO, progress.get());
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter("Uploading a\tb"), "Uploading a\\tb");
  EXPECT_EQ(terminal.received(erasing.size()), erasing);
  progress->runEnded();
  EXPECT_EQ(terminal.received(0), "");

  // A run ended while its line shows erases it, as does an observer that goes.
  progress->runProgress({0, 2, 0, 2048});
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  progress->runProgress({1, 2, 0, 2048});
  progress->runEnded();
  EXPECT_EQ(terminal.received(drawing.size() + erasing.size()), drawing + erasing);
  progress->runProgress({0, 2, 0, 2048});
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  progress->runProgress({1, 2, 0, 2048});
  progress.reset();
  EXPECT_EQ(terminal.received(drawing.size() + erasing.size()), drawing + erasing);
}

} // namespace
} // namespace dorvs
