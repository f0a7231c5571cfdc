#include "upload/upload.hpp"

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

// Stores one path; returns whether it is stored. Errors other than refusals pass on.
bool publishPath(BucketClient& client, const std::string& path, LineOutput& out) {
  out.line("Uploading " + path);
  try {
    if (client.largeObjectExists(path)) {
      return replaceObject(client, path, out);
    }
    client.uploadObject(path);
    return true;
  } catch (const OutsideBucketError& refusal) {
    out.line(refusal.what());
    return false;
  } catch (const StorageError& refusal) {
    if (!isDuplicate(refusal)) {
      out.line(refusal.message());
      return false;
    }
  }
  return replaceObject(client, path, out);
}

} // namespace

PublishOutcome publishPaths(BucketClient& client, const std::vector<std::string>& paths,
                            LineOutput& out) {
  auto outcome = PublishOutcome::allStored;
  for (const auto& path : paths) {
    if (!publishPath(client, path, out)) {
      outcome = PublishOutcome::someRefused;
    }
  }
  return outcome;
}

PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer,
                                              NoticeSink notices) {
  BucketClient client(readClientSettings(processEnvironment()), observer, std::move(notices));
  return publishPaths(client, paths, out);
}

} // namespace dorvs
