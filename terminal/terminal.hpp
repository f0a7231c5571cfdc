#pragma once

// The progress line on the error stream, for a person watching a run at a terminal.
// Scripts and logs, which read the error stream through a pipe or a file, never see it.

#include "common/environment.hpp"
#include "common/line_output.hpp"
#include "common/progress.hpp"

#include <memory>

namespace dorvs {

// Returns the filter for lines written to the file descriptor: on a terminal, control
// characters and invisible formatting in them are shown escaped, as on the progress line;
// elsewhere (a pipe, a file) lines pass byte for byte.
LineFilter lineFilterFor(int fd);

// What the error stream is connected to.
enum class StreamKind { terminal, other };

// Returns whether progress belongs on the error stream: only on a terminal, and neither
// when TERM is "dumb" nor when DORVS_PROGRESS is "0".
bool progressWanted(StreamKind errorStream, const Environment& environment);

// Throws SettingsError when DORVS_PROGRESS is set to anything but "0", "1" or empty. The run
// calls it once the command line asks for more than help or the version.
void checkProgressSetting(const Environment& environment);

// Draws progress on the error stream, a terminal, for a request at a time or for a whole run
// with several requests in flight. Its line is erased when what it shows ends, when the
// observer goes, and when SIGINT, SIGTERM, SIGQUIT or SIGHUP ends the process.
class TerminalProgress : public ProgressObserver {
public:
  // Erases the line shown, if any, so that a line written to the terminal takes its row; the
  // progress line comes back at its next redrawing.
  virtual void clearForLine() noexcept = 0;
};

// Returns the observer that draws progress on the error stream, or none when progress is not
// wanted there.
std::unique_ptr<TerminalProgress> terminalProgress(const Environment& environment);

// Returns the filter for lines written to the file descriptor, as above, which on a terminal
// first erases the progress line, if any, so that the two never share a row.
LineFilter lineFilterFor(int fd, TerminalProgress* progress);

} // namespace dorvs
