#pragma once

#include <sys/stat.h>
#include <time.h>

namespace dorvs {

// The one place that knows where this system keeps a file's modification time.
inline timespec modificationTime(const struct stat& status) {
#if defined(__APPLE__)
  return status.st_mtimespec;
#else
  return status.st_mtim;
#endif
}

// The status change time: every write, truncation, chmod and touch moves it, also when the
// modification time is set back afterwards.
inline timespec statusChangeTime(const struct stat& status) {
#if defined(__APPLE__)
  return status.st_ctimespec;
#else
  return status.st_ctim;
#endif
}

} // namespace dorvs
