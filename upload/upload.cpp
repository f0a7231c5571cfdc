#include "upload/upload.hpp"

#include <exception>

namespace dorvs {

PublishOutcome publishPaths(BucketClient& client, const std::vector<std::string>& paths,
                            LineOutput& out) {
  Publication publication(client, paths);
  auto outcome = PublishOutcome::allStored;
  std::exception_ptr failure;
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
    case PathNote::Kind::refused:
      out.line(note->text);
      outcome = PublishOutcome::someRefused;
      break;
    case PathNote::Kind::failed:
      failure = note->failure; // thrown once the paths stored after it are told
      break;
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return outcome;
}

PublishOutcome publishWithEnvironmentSettings(const std::vector<std::string>& paths,
                                              LineOutput& out, ProgressObserver* observer,
                                              NoticeSink notices) {
  const auto settings = readClientSettings(processEnvironment());
  BucketClient client(settings, observer, std::move(notices));
  return publishPaths(client, paths, out);
}

} // namespace dorvs
