#include "upload/upload.hpp"

#include <optional>

namespace dorvs {
namespace {

constexpr std::string_view duplicateError = "Duplicate";

bool isDuplicate(const StorageError& error) {
  return error.error() && *error.error() == duplicateError;
}

// Replaces the object after the service refused to create it again; returns whether it is
// stored.
bool replaceObject(BucketClient& client, const std::string& path, LineOutput& out) {
  out.line("File exists, updating " + path + " instead");
  try {
    client.updateObject(path);
    return true;
  } catch (const StorageError& refusal) {
    out.line(refusal.message());
    return false;
  }
}

// Prints "Uploading {path}" once, however the path's publishing goes on.
class Announcement {
public:
  Announcement(const std::string& path, LineOutput& out) : path_(path), out_(out) {}
  void print() {
    if (!printed_) {
      printed_ = true; // a line that failed to print is not tried again
      out_.line("Uploading " + path_);
    }
  }

private:
  const std::string& path_;
  LineOutput& out_;
  bool printed_ = false;
};

// What the run knows of a path's object before sending its file.
enum class Stored { unknown, yes, no };

// Stores one path, the upload first; returns whether it is stored. Errors other than
// refusals pass on. An object known to be stored is replaced at once; a large file whose
// object is not known yet is asked about first.
bool sendPath(BucketClient& client, const std::string& path, Stored stored, LineOutput& out) {
  try {
    if (stored == Stored::yes || (stored == Stored::unknown && client.largeObjectExists(path))) {
      return replaceObject(client, path, out);
    }
    client.uploadObject(path);
    return true;
  } catch (const StorageError& refusal) {
    if (!isDuplicate(refusal)) {
      out.line(refusal.message());
      return false;
    }
  }
  return replaceObject(client, path, out);
}

// Publishes one path; returns whether it is stored or already held unchanged. With
// unchanged files skipped, the service is asked first, and a file it holds byte for byte
// prints "Unchanged {path}" in place of "Uploading {path}" and sends nothing.
bool publishPath(BucketClient& client, const std::string& path, UnchangedFiles unchanged,
                 LineOutput& out) {
  Announcement announcement(path, out);
  try {
    auto stored = Stored::unknown;
    if (unchanged == UnchangedFiles::skip) {
      const auto object = client.storedObject(path);
      if (object && BucketClient::holdsSameContent(path, *object)) {
        out.line("Unchanged " + path);
        return true;
      }
      stored = object ? Stored::yes : Stored::no;
    }
    announcement.print();
    return sendPath(client, path, stored, out);
  } catch (const OutsideBucketError& refusal) {
    announcement.print();
    out.line(refusal.what());
    return false;
  } catch (...) {
    announcement.print(); // the lines stay those of a run that sends every file
    throw;
  }
}

} // namespace

PublishOutcome publishPaths(BucketClient& client, const std::vector<std::string>& paths,
                            UnchangedFiles unchanged, LineOutput& out) {
  auto outcome = PublishOutcome::allStored;
  for (const auto& path : paths) {
    if (!publishPath(client, path, unchanged, out)) {
      outcome = PublishOutcome::someRefused;
    }
  }
  return outcome;
}

PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer,
                                              NoticeSink notices) {
  const auto settings = readClientSettings(processEnvironment());
  BucketClient client(settings, observer, std::move(notices));
  return publishPaths(client, paths, settings.unchanged, out);
}

} // namespace dorvs
