#include "storage/bucket_client.hpp"

#include "storage/errors.hpp"
#include "storage/extension_table.hpp"
#include "storage/file_digest.hpp"
#include "storage/file_source.hpp"
#include "storage/object_url.hpp"
#include "storage/response.hpp"

#include <algorithm>

namespace dorvs {
namespace {

std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& apiKey) {
  return {
      {"X-Client-Info", std::string(clientInfo)},
      {"x-upsert", "false"},
      {"Authorization", "Bearer " + apiKey},
      {"apikey", apiKey},
  };
}

// The stored object's key from a success answer: an object with a text "Key".
std::string keyOf(const JsonValue& answer) {
  if (!answer.is_object()) {
    throw TypeMismatchError("Expected the answer to be a JSON object, got " + kindOf(answer) + ".");
  }
  const auto key = answer.find("Key");
  if (key == answer.end()) {
    throw TypeMismatchError("Expected the answer to have a member \"Key\".");
  }
  if (!key->is_string()) {
    throw TypeMismatchError("Expected the member \"Key\" to be a text, got " + kindOf(*key) + ".");
  }
  return key->get<std::string>();
}

// Returns the value of a header, by its lower-case name.
std::optional<std::string> headerValue(const Headers& headers, const std::string& name) {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Returns the Content-Length of a HEAD's answer: the size of the object it tells of.
std::optional<std::uint64_t> sizeOf(const Headers& headers) {
  const auto text = headerValue(headers, "content-length");
  if (!text || text->empty() || text->size() > 19 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(*text);
}

// The tally the requests report to when several may be in flight at once.
std::unique_ptr<RunTally> tallyFor(const ClientSettings& settings, ProgressObserver* observer) {
  if (settings.connection.jobs <= 1 || observer == nullptr) {
    return nullptr;
  }
  return std::make_unique<RunTally>(*observer);
}

} // namespace

BucketClient::BucketClient(const ClientSettings& settings, ProgressObserver* observer,
                           NoticeSink notices, RetryClock clock)
    : storageUrl_(settings.service.baseUrl + "/storage/v1"), apiKey_(settings.service.apiKey),
      unchanged_(settings.unchanged), jobs_(settings.connection.jobs),
      tally_(tallyFor(settings, observer)),
      http_(settings.connection, tally_ ? tally_.get() : observer, std::move(notices),
            std::move(clock)) {}

std::string BucketClient::objectUrlOf(const std::string& path) const {
  return objectUrl(storageUrl_, bucketId, path);
}

HttpRequest BucketClient::askRequest(const std::string& path) const {
  // Asked once: whatever goes wrong, the file is published as it would be without the question.
  return {"HEAD", objectUrlOf(path), requestHeaders(apiKey_), nullptr, path, Retrying::never};
}

std::optional<StoredObject> BucketClient::storedFrom(const RequestEnd& end) {
  // Whatever failed (a connection, TLS, a redirect elsewhere), the POST that follows meets
  // the same fault, or not.
  if (end.failure || !end.response || end.response->status() != 200) {
    return std::nullopt;
  }
  const auto& headers = end.response->headers();
  return StoredObject{sizeOf(headers), headerValue(headers, "etag")};
}

bool BucketClient::holdsSameContent(const FileSource& file, const StoredObject& stored) {
  if (stored.size != file.size() || !stored.etag) {
    return false;
  }
  // A multipart ETag ("…-2") or a weak one (W/"…") never equals a quoted digest.
  return *stored.etag == '"' + md5Hex(file) + '"';
}

std::unique_ptr<FileRequest> BucketClient::fileRequest(std::string_view method,
                                                       const FileSource& file) {
  auto made = std::make_unique<FileRequest>(boundaries_.next(), contentTypeFor(file.path()), file);
  made->request = {std::string(method), objectUrlOf(file.path()), requestHeaders(apiKey_),
                   &made->body, file.path()};
  return made;
}

std::string BucketClient::keyFrom(const ServiceResponse& answer) {
  return keyOf(handleResponse(answer));
}

std::string BucketClient::uploadObject(const std::string& path) {
  return sendFileRequest("POST", path);
}

std::string BucketClient::updateObject(const std::string& path) {
  return sendFileRequest("PUT", path);
}

std::string BucketClient::sendFileRequest(std::string_view method, const std::string& path) {
  // The path is checked before its file is read, so a refused path costs nothing.
  objectUrlOf(path);
  const FileSource file(path);
  const auto made = fileRequest(method, file);
  return keyFrom(http_.send(made->request));
}

} // namespace dorvs
