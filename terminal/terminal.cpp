#include "terminal/terminal.hpp"

#include "common/settings_error.hpp"
#include "terminal/progress_display.hpp"
#include "terminal/text_columns.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dorvs {
namespace {

constexpr std::string_view toRowStart = "\r";
constexpr std::string_view eraseToRowEnd = "\x1b[K";
constexpr std::string_view eraseRow = "\r\x1b[K";
constexpr std::size_t unknownColumns = 80;

// Writes every byte to the error stream. Gives up quietly when it fails: the progress line
// is a courtesy, never a reason to stop the run.
void writeAll(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Erases the progress line, then raises the signal again; SA_RESETHAND has already put the
// default action back, so the process ends as if the line had never been there.
extern "C" void eraseLineAndReraise(int signal) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, eraseRow.data(), eraseRow.size());
  ::raise(signal);
}

bool hasDefaultAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// While alive, SIGINT, SIGTERM, SIGQUIT and SIGHUP first erase the progress line, then end the
// process as they would have. Signals the process ignores or handles otherwise are left alone.
class InterruptErase {
public:
  InterruptErase() noexcept {
    for (std::size_t index = 0; index < endingSignals.size(); ++index) {
      struct sigaction found {};
      if (::sigaction(endingSignals[index], nullptr, &found) != 0 || !hasDefaultAction(found)) {
        continue;
      }
      struct sigaction erasing {};
      erasing.sa_handler = eraseLineAndReraise;
      sigemptyset(&erasing.sa_mask);
      erasing.sa_flags = SA_RESETHAND;
      if (::sigaction(endingSignals[index], &erasing, nullptr) == 0) {
        previous_[index] = found;
      }
    }
  }
  InterruptErase(const InterruptErase&) = delete;
  InterruptErase& operator=(const InterruptErase&) = delete;
  // Puts back the actions found.
  ~InterruptErase() {
    for (std::size_t index = 0; index < endingSignals.size(); ++index) {
      if (previous_[index]) {
        ::sigaction(endingSignals[index], &*previous_[index], nullptr);
      }
    }
  }

private:
  static constexpr std::array<int, 4> endingSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

  std::array<std::optional<struct sigaction>, endingSignals.size()> previous_;
};

// The progress row on the error stream, a terminal: drawn with a carriage return and an
// erase to the end of the row, as wide as the terminal is at each drawing.
class ErrorStreamScreen final : public ProgressScreen {
public:
  std::size_t columns() const override {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      return size.ws_col;
    }
    return unknownColumns;
  }

  void show(std::string_view line) override {
    // Armed before the line appears, so that no signal can leave it behind.
    if (!interruptErase_) {
      interruptErase_.emplace();
    }
    std::string drawing;
    drawing.reserve(toRowStart.size() + line.size() + eraseToRowEnd.size());
    drawing.append(toRowStart).append(line).append(eraseToRowEnd);
    writeAll(drawing);
  }

  void erase() noexcept override {
    writeAll(eraseRow);
    interruptErase_.reset();
  }

private:
  // Present while a line is on the screen.
  std::optional<InterruptErase> interruptErase_;
};

// Draws progress on the error stream, a terminal.
class ErrorStreamProgress final : public TerminalProgress {
public:
  void requestProgress(const RequestProgress& progress) override {
    display_.update(progress, ProgressDisplay::Clock::now());
  }
  void requestEnded() override { display_.end(); }
  void runProgress(const RunProgress& progress) override {
    display_.updateRun(progress, ProgressDisplay::Clock::now());
  }
  void runEnded() override { display_.endRun(); }
  void clearForLine() noexcept override { display_.clear(); }

private:
  // Declared first: the display erases its line through the screen when it goes.
  ErrorStreamScreen screen_;
  ProgressDisplay display_{screen_};
};

constexpr std::string_view progressName = "DORVS_PROGRESS";

// What DORVS_PROGRESS asks for: "0" hides the line, "1", empty or unset leaves it to the
// error stream, anything else is malformed.
enum class ProgressChoice { shown, hidden, malformed };

ProgressChoice progressChosen(const Environment& environment) {
  const auto value = environment(std::string(progressName));
  if (!value || value->empty() || *value == "1") {
    return ProgressChoice::shown;
  }
  return *value == "0" ? ProgressChoice::hidden : ProgressChoice::malformed;
}

} // namespace

LineFilter lineFilterFor(int fd) {
  if (::isatty(fd) != 1) {
    return {};
  }
  return [](std::string_view line) { return escapeControls(line); };
}

bool progressWanted(StreamKind errorStream, const Environment& environment) {
  return errorStream == StreamKind::terminal && environment("TERM") != "dumb" &&
         progressChosen(environment) != ProgressChoice::hidden;
}

void checkProgressSetting(const Environment& environment) {
  if (progressChosen(environment) == ProgressChoice::malformed) {
    throw SettingsError(std::string(progressName) +
                        " must be 0 (no progress line), or 1 or empty (a progress line when the "
                        "error stream is a terminal)");
  }
}

std::unique_ptr<TerminalProgress> terminalProgress(const Environment& environment) {
  const auto errorStream = ::isatty(STDERR_FILENO) == 1 ? StreamKind::terminal : StreamKind::other;
  if (!progressWanted(errorStream, environment)) {
    return nullptr;
  }
  return std::make_unique<ErrorStreamProgress>();
}

LineFilter lineFilterFor(int fd, TerminalProgress* progress) {
  if (::isatty(fd) != 1 || progress == nullptr) {
    return lineFilterFor(fd);
  }
  return [progress](std::string_view line) {
    progress->clearForLine();
    return escapeControls(line);
  };
}

} // namespace dorvs
