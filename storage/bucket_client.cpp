#include "storage/bucket_client.hpp"

#include "storage/errors.hpp"
#include "storage/extension_table.hpp"
#include "storage/file_source.hpp"
#include "storage/object_url.hpp"
#include "storage/response.hpp"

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

} // namespace

BucketClient::BucketClient(const ClientSettings& settings, ProgressObserver* observer,
                           NoticeSink notices, RetryClock clock)
    : storageUrl_(settings.service.baseUrl + "/storage/v1"), apiKey_(settings.service.apiKey),
      http_(settings.connection, observer, std::move(notices), std::move(clock)) {}

bool BucketClient::largeObjectExists(const std::string& path) {
  auto url = objectUrl(storageUrl_, bucketId, path);
  if (FileSource(path).size() <= askFirstAbove) {
    return false;
  }
  // Asked once: whatever goes wrong, the POST follows as it would without the question.
  HttpRequest request{"HEAD",  std::move(url), requestHeaders(apiKey_),
                      nullptr, path,           Retrying::never};
  try {
    return http_.send(request).status() == 200;
  } catch (const TransportError&) {
    return false; // the POST that follows meets the same fault, or not
  } catch (const SocketError&) {
    return false;
  } catch (const TlsError&) {
    return false;
  } catch (const StorageError&) {
    return false; // a redirect elsewhere: the POST says so
  }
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
