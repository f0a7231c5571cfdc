#pragma once

#include "common/environment.hpp"
#include "common/unique_fd.hpp"

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvs {

// The longest path the input holds whole, in bytes; a longer one is kept by its start alone.
inline constexpr std::size_t longestInputPath = PATH_MAX;
// The bytes one read of the input takes at most.
inline constexpr std::size_t inputPieceBytes = 64 * 1024;

// A path of the input: whole, or, when it is over longestInputPath bytes, its first
// longestInputPath bytes.
struct InputPath {
  std::string path;
  bool tooLong = false;
};

// The paths of the run's input, each ended by a NUL byte (the last may lack it), read in
// pieces into one buffer of a fixed size, so that what it holds never grows with the input.
// Reads only when asked to, one piece at a time: a caller that reads only once the
// descriptor is readable never waits.
class PathInput {
public:
  // Reads from input, named by name in errors ("standard input", or the file's name), in
  // pieces of at most pieceBytes.
  PathInput(UniqueFd input, std::string name, std::size_t pieceBytes = inputPieceBytes);

  // Returns the descriptor to wait on for more input.
  int descriptor() const { return input_.get(); }
  // Returns the next path from the pieces read so far; absent when they hold no more whole
  // path. Never reads.
  std::optional<InputPath> take();
  // Reads the next piece, once the pieces before it are taken; a read interrupted by a signal
  // reads nothing. Throws FileReadError, naming the input, when the read fails.
  void readPiece();
  // Returns whether the input has ended and every path of it has been taken.
  bool ended() const;
  // Waits at most wait for the input to be readable (or at its end); returns whether it is.
  bool waitReadable(std::chrono::milliseconds wait) const;

private:
  void append(const char* begin, const char* end);
  InputPath finishPath();

  UniqueFd input_;
  std::string name_;
  std::vector<char> piece_;
  std::size_t filled_ = 0;   // bytes of the piece read
  std::size_t taken_ = 0;    // bytes of the piece taken into paths
  std::string start_;        // the path being read, at most longestInputPath bytes of it
  std::uint64_t length_ = 0; // its whole length so far
  bool atEnd_ = false;
};

// Opens the input that DORVS_PATHS_FROM names: "-" for standard input, otherwise a file.
// Returns nothing when it is unset; throws SettingsError when it is empty or its file cannot
// be opened.
std::optional<PathInput> openPathsFrom(const Environment& environment);

} // namespace dorvs
