#include "upload/upload.hpp"

#include "common/diagnostic.hpp"
#include "common/environment.hpp"
#include "common/format_error.hpp"
#include "common/settings_error.hpp"
#include "storage/settings.hpp"
#include "upload/publication.hpp"

#include <exception>
#include <memory>
#include <optional>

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

// The bucket's requests, each counted in the run's report as it ends, by the requests the
// transport sent for it: each try and redirect hop.
class CountedRequests final : public BucketRequests {
public:
  CountedRequests(BucketRequests& inner, RunReport& report) : inner_(inner), report_(report) {}

  UnchangedFiles unchanged() const override { return inner_.unchanged(); }
  int jobs() const override { return inner_.jobs(); }
  const RetryPolicy& retryPolicy() const override { return inner_.retryPolicy(); }
  std::string objectUrlOf(const std::string& path) const override {
    return inner_.objectUrlOf(path);
  }
  std::string uploadsUrl() const override { return inner_.uploadsUrl(); }
  std::string origin() const override { return inner_.origin(); }
  RequestTicket ask(const std::string& path, std::chrono::milliseconds delay,
                    AskDone done) override {
    return inner_.ask(path, delay, counted(std::move(done)));
  }
  RequestTicket list(const ListingAsk& ask, ListDone done) override {
    return inner_.list(ask, counted(std::move(done)));
  }
  RequestTicket send(Sending sending, const FileSource& file, SendDone done) override {
    return inner_.send(sending, file, counted(std::move(done)));
  }
  RequestTicket createUpload(const FileSource& file, bool upsert, SendDone done) override {
    return inner_.createUpload(file, upsert, counted(std::move(done)));
  }
  RequestTicket patchUpload(const UploadTarget& upload, const FileSource& file,
                            RunningDigest& digest, std::uint64_t begin, std::uint64_t end,
                            std::chrono::milliseconds delay, SendDone done) override {
    return inner_.patchUpload(upload, file, digest, begin, end, delay, counted(std::move(done)));
  }
  RequestTicket headUpload(const UploadTarget& upload, const std::string& path,
                           std::chrono::milliseconds delay, SendDone done) override {
    return inner_.headUpload(upload, path, delay, counted(std::move(done)));
  }
  RequestTicket deleteUpload(const UploadTarget& upload, const std::string& path,
                             SendDone done) override {
    return inner_.deleteUpload(upload, path, counted(std::move(done)));
  }
  void runUntilOneEnds() override { inner_.runUntilOneEnds(); }
  bool runUntilOneEndsOrReadable(int descriptor) override {
    return inner_.runUntilOneEndsOrReadable(descriptor);
  }
  std::size_t inFlight() const override { return inner_.inFlight(); }
  bool dropIfUnsent(RequestTicket ticket) override { return inner_.dropIfUnsent(ticket); }
  void drop(RequestTicket ticket) override { inner_.drop(ticket); }
  void dropAll() override { inner_.dropAll(); }

private:
  // Returns done, counting first the requests its end says were sent.
  template <class Done> Done counted(Done done) {
    return [this, done = std::move(done)](auto ended) {
      report_.requestsSent(ended.requestsSent);
      done(std::move(ended));
    };
  }

  BucketRequests& inner_;
  RunReport& report_;
};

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
                            const PathsToRead* more, PathRecords* records, PublicationMode mode) {
  Publication publication(client, paths, tally, resumable, more, records, mode);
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
                                              NoticeSink notices, RunReport* report) {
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
  ProgressObserver* watcher = tally ? tally.get() : observer;
  if (report != nullptr) {
    // The report counts each path's bytes from its requests' progress, and passes it on.
    report->passProgressTo(watcher);
    watcher = report;
  }
  BucketClient client(settings, watcher, std::move(notices));
  if (report == nullptr) {
    if (!input) {
      return publishPaths(client, paths, out, tally.get(), &resumable, nullptr, nullptr, mode);
    }
    const PathsToRead more{*input};
    return publishPaths(client, paths, out, tally.get(), &resumable, &more, nullptr, mode);
  }
  CountedRequests counted(client, *report);
  const std::optional<PathsToRead> more =
      input ? std::optional<PathsToRead>(PathsToRead{*input}) : std::nullopt;
  report->publishing(mode);
  try {
    const auto outcome = publishPaths(counted, paths, out, tally.get(), &resumable,
                                      more ? &*more : nullptr, report, mode);
    report->publicationEnded(RunEnd::done);
    return outcome;
  } catch (...) {
    report->publicationEnded(RunEnd::aborted);
    throw;
  }
}

} // namespace dorvs
