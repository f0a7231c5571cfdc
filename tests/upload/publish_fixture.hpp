#pragma once

#include "tests/support/scratch.hpp"
#include "tests/upload/scripted_requests.hpp"
#include "upload/publication.hpp"
#include "upload/upload.hpp"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace dorvs::testing {

// What a run printed and how it ended.
struct Published {
  std::vector<std::string> lines;
  std::string failure; // the text of the error the run ended on, empty when none
  PublishOutcome outcome = PublishOutcome::allStored;
};

// A test's own working folder, made current for the test: the paths it publishes name
// files in it, as a run's arguments name files in its working folder.
class WorkingFolder {
public:
  WorkingFolder() : folder_("dorvs-upload"), previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.path());
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  // Writes a file of size patterned bytes, or of the bytes given.
  void write(const std::string& name, std::size_t size) const {
    folder_.write(name, patterned(size));
  }
  void write(const std::string& name, const std::string& bytes) const {
    folder_.write(name, bytes);
  }

private:
  ScratchFolder folder_;
  std::filesystem::path previous_;
};

// Publishes the paths, then those of more when given, through the requests, as the upload
// loop prints them, in mode.
inline Published publishThrough(BucketRequests& requests, const std::vector<std::string>& paths,
                                ResumableRun* resumable = nullptr,
                                const PathsToRead* more = nullptr,
                                PublicationMode mode = PublicationMode::publish) {
  std::ostringstream out;
  LineOutput output(out);
  Published published;
  try {
    published.outcome =
        publishPaths(requests, paths, output, nullptr, resumable, more, nullptr, mode);
  } catch (const std::exception& error) {
    published.failure = error.what();
  }
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    published.lines.push_back(line);
  }
  return published;
}

} // namespace dorvs::testing
