#include "upload/upload.hpp"

#include "common/diagnostic.hpp"
#include "common/environment.hpp"
#include "common/format_error.hpp"
#include "common/settings_error.hpp"
#include "storage/settings.hpp"
#include "upload/publication.hpp"

#include <exception>
#include <memory>

namespace dorvs {

PathFailedError::PathFailedError(const std::string& path, const std::exception& failure)
    : std::runtime_error(path + ": " + diagnosticText(failure)) {}

namespace {

// Throws the failure of the path as its PathFailedError. A response that could not be read
// (FormatError) goes on as it is to the run frame, which reports it with the usage text, and
// so does a failure that is no std::exception.
[[noreturn]] void throwAsPathFailure(const std::string& path, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FormatError&) {
    throw;
  } catch (const std::exception& error) {
    throw PathFailedError(path, error);
  }
}

constexpr std::string_view dryRunName = "DORVS_DRY_RUN";

// Reads DORVS_DRY_RUN: "1" makes a dry run; "0", empty or unset publishes.
PublicationMode readPublicationMode(const Environment& environment) {
  const auto value = environment(std::string(dryRunName));
  if (!value || value->empty() || *value == "0") {
    return PublicationMode::publish;
  }
  if (*value == "1") {
    return PublicationMode::dryRun;
  }
  throw SettingsError(std::string(dryRunName) +
                      " must be 1 (check the settings, the paths and the key, and tell what "
                      "would be sent, sending nothing), or 0 or empty (publish)");
}

} // namespace

PublishOutcome publishPaths(BucketRequests& client, const std::vector<std::string>& paths,
                            LineOutput& out, RunTally* tally, ResumableRun* resumable,
                            const PathsToRead* more, PublicationMode mode) {
  Publication publication(client, paths, tally, resumable, more, mode);
  auto outcome = PublishOutcome::allStored;
  std::exception_ptr failure;
  std::string failedPath;
  while (const auto note = publication.next()) {
    switch (note->kind) {
    case PathNote::Kind::uploading:
      out.line("Uploading " + note->path);
      break;
    case PathNote::Kind::unchanged:
      out.line("Unchanged " + note->path);
      break;
    case PathNote::Kind::replacing:
      out.line("File exists, updating " + note->path + " instead");
      break;
    case PathNote::Kind::wouldUpload:
      out.line("Would upload " + note->path);
      break;
    case PathNote::Kind::wouldReplace:
      out.line("Would replace " + note->path);
      break;
    case PathNote::Kind::refused:
      out.line(note->text);
      outcome = PublishOutcome::someRefused;
      break;
    case PathNote::Kind::failed:
      failure = note->failure; // thrown once the paths stored after it are told
      failedPath = note->path;
      break;
    }
  }
  if (failure) {
    throwAsPathFailure(failedPath, failure);
  }
  return outcome;
}

PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer,
                                              NoticeSink notices) {
  const auto environment = processEnvironment();
  const auto settings = readClientSettings(environment);
  const auto mode = readPublicationMode(environment);
  auto input = openPathsFrom(environment);
  ResumableRun resumable(settings.resumable, environment, notices);
  // With several requests in flight, the observer is told of the whole run, which the tally
  // sums from the requests' own progress; declared before the client that reports to it.
  std::unique_ptr<RunTally> tally;
  if (settings.connection.jobs > 1 && observer != nullptr) {
    tally = std::make_unique<RunTally>(*observer);
  }
  BucketClient client(settings, tally ? tally.get() : observer, std::move(notices));
  if (!input) {
    return publishPaths(client, paths, out, tally.get(), &resumable, nullptr, mode);
  }
  const PathsToRead more{*input};
  return publishPaths(client, paths, out, tally.get(), &resumable, &more, mode);
}

} // namespace dorvs
