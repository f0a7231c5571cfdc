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

} // namespace

BucketClient::BucketClient(const ClientSettings& settings, ProgressObserver* observer,
                           NoticeSink notices, RetryClock clock)
    : storageUrl_(settings.service.baseUrl + "/storage/v1"), apiKey_(settings.service.apiKey),
      http_(settings.connection, observer, std::move(notices), std::move(clock)) {}

bool BucketClient::largeObjectExists(const std::string& path) {
  // A path that leads out of the bucket is refused before its file is opened.
  objectUrl(storageUrl_, bucketId, path);
  if (FileSource(path).size() <= askFirstAbove) {
    return false;
  }
  return storedObject(path).has_value();
}

std::optional<StoredObject> BucketClient::storedObject(const std::string& path) {
  // Asked once: whatever goes wrong, the file is published as it would be without the question.
  HttpRequest request{"HEAD",
                      objectUrl(storageUrl_, bucketId, path),
                      requestHeaders(apiKey_),
                      nullptr,
                      path,
                      Retrying::never};
  try {
    const auto answer = http_.send(request);
    if (answer.status() != 200) {
      return std::nullopt;
    }
    return StoredObject{sizeOf(answer.headers()), headerValue(answer.headers(), "etag")};
  } catch (const TransportError&) {
    return std::nullopt; // the POST that follows meets the same fault, or not
  } catch (const SocketError&) {
    return std::nullopt;
  } catch (const TlsError&) {
    return std::nullopt;
  } catch (const StorageError&) {
    return std::nullopt; // a redirect elsewhere: the POST says so
  }
}

bool BucketClient::holdsSameContent(const std::string& path, const StoredObject& stored) {
  const FileSource file(path);
  if (stored.size != file.size() || !stored.etag) {
    return false;
  }
  // A multipart ETag ("…-2") or a weak one (W/"…") never equals a quoted digest.
  return *stored.etag == '"' + md5Hex(file) + '"';
}

std::string BucketClient::uploadObject(const std::string& path) {
  return sendFileRequest("POST", path);
}

std::string BucketClient::updateObject(const std::string& path) {
  return sendFileRequest("PUT", path);
}

std::string BucketClient::sendFileRequest(std::string_view method, const std::string& path) {
  const auto mediaType = contentTypeFor(path);
  // The path is checked before its file is read, so a refused path costs nothing.
  auto url = objectUrl(storageUrl_, bucketId, path);
  const FileSource file(path);
  MultipartBody body(boundaries_.next(), mediaType, file);
  HttpRequest request{std::string(method), std::move(url), requestHeaders(apiKey_), &body, path};
  return keyOf(handleResponse(http_.send(request)));
}

} // namespace dorvs
