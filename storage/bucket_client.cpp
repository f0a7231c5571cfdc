#include "storage/bucket_client.hpp"

#include "http/errors.hpp"
#include "http/http_client.hpp"
#include "http/origin.hpp"
#include "storage/errors.hpp"
#include "storage/extension_table.hpp"
#include "storage/file_window.hpp"
#include "storage/json.hpp"
#include "storage/memory_body.hpp"
#include "storage/multipart.hpp"
#include "storage/object_url.hpp"
#include "storage/resumable_protocol.hpp"

#include <algorithm>
#include <list>

namespace dorvs {
namespace {

// The API key goes out twice, as the bearer token and as apikey, so these headers must never reach
// a log or another origin. Callers that pass no upsert send an explicit "false", which is what
// file requests and questions do.
std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& apiKey,
                                                                bool upsert = false) {
  return {
      {"X-Client-Info", std::string(clientInfo)},
      {"x-upsert", upsert ? "true" : "false"},
      {"Authorization", "Bearer " + apiKey},
      {"apikey", apiKey},
  };
}

// The stored object's key from a success response: an object with a text "Key".
std::string keyOf(const JsonValue& response) {
  if (!response.is_object()) {
    throw TypeMismatchError("Expected the answer to be a JSON object, got " + kindOf(response) +
                            ".");
  }
  const auto key = response.find("Key");
  if (key == response.end()) {
    throw TypeMismatchError("Expected the answer to have a member \"Key\".");
  }
  if (!key->is_string()) {
    throw TypeMismatchError("Expected the member \"Key\" to be a text, got " + kindOf(*key) + ".");
  }
  return key->get<std::string>();
}

// The service's refusal to be redirected away from its origin, where the key may not go.
StorageError refusalOf(const RedirectRefusedError& refused) {
  return StorageError(refused.what(), std::nullopt, std::to_string(refused.status()));
}

// Returns the failure of a request as the bucket tells it: a redirect refused by the transport
// is the StorageError of the response that asked for it; any other failure is as it was thrown.
std::exception_ptr bucketFailure(std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined, and null is the usual case here: a request that
  // got its answer.
  if (!failure) {
    return failure;
  }
  // An exception_ptr shows its type only by being rethrown. The catch-all hands back the original
  // pointer, so other failures keep their type and content.
  try {
    std::rethrow_exception(failure);
  } catch (const RedirectRefusedError& refused) {
    return std::make_exception_ptr(refusalOf(refused));
  } catch (...) {
    return failure;
  }
}

SendEnd sendEndOf(RequestEnd end) {
  SendEnd told;
  told.found = end.targetFound;
  told.failure = bucketFailure(std::move(end.failure));
  told.whatFailed = std::move(end.whatFailed);
  told.tries = end.tries;
  told.requestsSent = end.requestsSent;
  if (end.response) {
    told.response.emplace(std::move(*end.response));
  }
  return told;
}

// The bucket's rule for responses that may pass, handed to the transport with each request.
bool isPassing(const HttpResponse& response) {
  // Only a 400 is read further, so only its copy is made.
  if (response.status != 400) {
    return isPassingStatus(response.status);
  }
  return classifyResponse(ServiceResponse(response.status, response.headers, response.body)) ==
         ResponseClass::passing;
}

// Returns how the body of a file of size bytes goes: a large one apart, on a connection where
// no other request's stream shares the window the server gives it.
Carriage carriageOfFile(std::uint64_t size) {
  return size > askFirstAbove ? Carriage::apart : Carriage::shared;
}

// Returns how a chunk of length bytes goes: apart, as a large file, and at the full chunk size.
Carriage carriageOfChunk(std::uint64_t length, std::uint64_t chunkSize) {
  return length >= chunkSize ? Carriage::apart : carriageOfFile(length);
}

std::string_view methodOf(Sending sending) {
  return sending == Sending::create ? "POST" : "PUT";
}

// The most objects a page of either listing is asked for; list-v2 never gives more.
constexpr int listingPage = 1000;
// A page of 1,000 objects takes about 400 KiB: its response may hold more than any other.
constexpr std::size_t listingResponseBound = 4 * 1024 * 1024;

// What a notice of a new try names a listing by: "listing a/b/", the top as "listing /".
std::string listingSubject(const std::string& folder) {
  return "listing " + (folder.empty() ? std::string("/") : folder);
}

// The JSON body that asks for a page: by cursor, of the folder's own objects; by offset, of
// the folder named without its trailing '/'.
std::string listingBody(const ListingAsk& ask) {
  JsonValue body;
  const auto limit = ask.limit > 0
                         ? static_cast<int>(std::min<std::uint32_t>(ask.limit, listingPage))
                         : listingPage;
  if (ask.kind == ListingKind::byCursor) {
    body["prefix"] = ask.folder;
    body["limit"] = limit;
    if (!ask.cursor.empty()) {
      body["cursor"] = ask.cursor;
    }
    body["with_delimiter"] = true;
  } else {
    body["prefix"] = ask.folder.empty() ? ask.folder : ask.folder.substr(0, ask.folder.size() - 1);
    body["limit"] = limit;
    body["offset"] = ask.offset;
  }
  // A folder that is no UTF-8 is asked with replacement characters: no listed name, all
  // UTF-8, could then be taken for one of its paths.
  return body.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

} // namespace

struct BucketClient::State {
  // A request in flight, kept in place until it ends or is dropped, with its body.
  struct Pending {
    // Stays 0 until the transport has returned the request's ticket.
    RequestTicket ticket = 0;
    HttpRequest request;
    // The request points at this body by raw pointer. Being on the heap, the body keeps its
    // address when the Pending is moved into the list.
    std::unique_ptr<RequestBody> body;
  };

  State(const ClientSettings& settings, ProgressObserver* observer, NoticeSink notices,
        RetryClock retryClock)
      : storageUrl(settings.service.baseUrl + "/storage/v1"), apiKey(settings.service.apiKey),
        unchanged(settings.unchanged), jobs(settings.connection.jobs),
        chunkSize(settings.resumable.chunkSize),
        http(settings.connection, observer, std::move(notices), std::move(retryClock)) {}

  std::string objectUrlOf(const std::string& path) const {
    return objectUrl(storageUrl, bucketId, path);
  }
  Pending question(const std::string& path, std::chrono::milliseconds delay) const;
  Pending listing(const ListingAsk& ask) const;
  Pending fileRequest(Sending sending, const FileSource& file);
  Pending uploadRequest(std::string method, const UploadTarget& upload, const std::string& path,
                        std::chrono::milliseconds delay) const;
  RequestTicket start(Pending made, RequestDone done);
  void forget(RequestTicket ticket);

  std::string storageUrl;
  std::string apiKey;
  UnchangedFiles unchanged;
  int jobs;
  std::uint64_t chunkSize;
  BoundarySource boundaries;
  // Declared before the client whose requests point into it, which goes first.
  std::list<Pending> pending;
  HttpClient http;
};

BucketClient::State::Pending BucketClient::State::question(const std::string& path,
                                                           std::chrono::milliseconds delay) const {
  // Asked once: whatever goes wrong, the file is published as it would be without the question.
  Pending made;
  made.request = {"HEAD",          objectUrlOf(path), requestHeaders(apiKey), nullptr, path,
                  Retrying::never, isPassing};
  made.request.startAfter = delay;
  return made;
}

BucketClient::State::Pending BucketClient::State::listing(const ListingAsk& ask) const {
  Pending made;
  const auto subject = listingSubject(ask.folder);
  made.body = std::make_unique<MemoryBody>("application/json", listingBody(ask), subject);
  const auto route = ask.kind == ListingKind::byCursor ? "/object/list-v2/" : "/object/list/";
  // It changes nothing: a new try, or a response lost, costs only the time.
  made.request = {"POST",
                  storageUrl + route + std::string(bucketId),
                  requestHeaders(apiKey),
                  made.body.get(),
                  subject,
                  Retrying::asSettingsAllow,
                  isPassing};
  made.request.lostResponse = LostResponse::passing;
  made.request.responseBound = listingResponseBound;
  return made;
}

BucketClient::State::Pending BucketClient::State::fileRequest(Sending sending,
                                                              const FileSource& file) {
  Pending made;
  made.body = std::make_unique<MultipartBody>(boundaries.next(), contentTypeFor(file.path()), file);
  made.request = {std::string(methodOf(sending)),
                  objectUrlOf(file.path()),
                  requestHeaders(apiKey),
                  made.body.get(),
                  file.path(),
                  Retrying::asSettingsAllow,
                  isPassing};
  // A POST whose response was lost may have stored the object, or met it there.
  made.request.lostResponse =
      sending == Sending::create ? LostResponse::askTarget : LostResponse::passing;
  made.request.carriage = carriageOfFile(file.size());
  return made;
}

BucketClient::State::Pending
BucketClient::State::uploadRequest(std::string method, const UploadTarget& upload,
                                   const std::string& path, std::chrono::milliseconds delay) const {
  Pending made;
  made.request.method = std::move(method);
  made.request.url = upload.location;
  made.request.headers = requestHeaders(apiKey, upload.upsert);
  made.request.headers.emplace_back("Tus-Resumable", std::string(tusVersion));
  made.request.subject = path;
  // Told as the object's requests: the upload's address changes from run to run.
  made.request.namedUrl = objectUrlOf(path);
  made.request.retrying = Retrying::never;
  made.request.passing = isPassing;
  made.request.startAfter = delay;
  return made;
}

RequestTicket BucketClient::State::start(Pending made, RequestDone done) {
  // A list, because its iterators and references survive the insertion and removal of other
  // entries while the transport uses this one.
  pending.push_back(std::move(made));
  const auto placed = std::prev(pending.end());
  try {
    // The ticket is stored in the entry after http.start returns, so the callback must not run
    // inside that call: it would erase the entry first. Callbacks come from a later
    // runUntilOneEnds.
    placed->ticket =
        http.start(placed->request, [this, placed, done = std::move(done)](RequestEnd end) {
          pending.erase(placed); // the transport is done with it
          done(std::move(end));
        });
  } catch (...) {
    // Without this, a request that never started would stay in the list with its body, and no
    // callback would come to remove it.
    pending.erase(placed);
    throw;
  }
  return placed->ticket;
}

// A ticket whose request has already ended matches nothing, and the call then changes nothing.
void BucketClient::State::forget(RequestTicket ticket) {
  pending.remove_if([ticket](const Pending& each) { return each.ticket == ticket; });
}

BucketClient::BucketClient(const ClientSettings& settings, ProgressObserver* observer,
                           NoticeSink notices, RetryClock clock)
    : state_(std::make_unique<State>(settings, observer, std::move(notices), std::move(clock))) {}

// Defined here, where State is complete: the header only declares it, and unique_ptr needs the
// full type to destroy it.
BucketClient::~BucketClient() = default;
// A client that was moved from has no State, so it may only be destroyed or assigned to; its
// non-static methods would go through a null pointer.
BucketClient::BucketClient(BucketClient&&) noexcept = default;
BucketClient& BucketClient::operator=(BucketClient&&) noexcept = default;

UnchangedFiles BucketClient::unchanged() const {
  return state_->unchanged;
}

int BucketClient::jobs() const {
  return state_->jobs;
}

const RetryPolicy& BucketClient::retryPolicy() const {
  return state_->http.retryPolicy();
}

std::string BucketClient::objectUrlOf(const std::string& path) const {
  return state_->objectUrlOf(path);
}

RequestTicket BucketClient::ask(const std::string& path, std::chrono::milliseconds delay,
                                AskDone done) {
  return state_->start(state_->question(path, delay), [done = std::move(done)](RequestEnd end) {
    done(askedOf(sendEndOf(std::move(end))));
  });
}

RequestTicket BucketClient::list(const ListingAsk& ask, ListDone done) {
  return state_->start(state_->listing(ask), [ask, done = std::move(done)](RequestEnd end) {
    done(listedOf(sendEndOf(std::move(end)), ask));
  });
}

RequestTicket BucketClient::send(Sending sending, const FileSource& file, SendDone done) {
  return state_->start(
      state_->fileRequest(sending, file),
      [done = std::move(done)](RequestEnd end) { done(sendEndOf(std::move(end))); });
}

RequestTicket BucketClient::createUpload(const FileSource& file, bool upsert, SendDone done) {
  auto& state = *state_;
  // As the POST would store it: the path with its dot segments resolved.
  const auto objectName = resolveDotSegments(file.path());
  // The name travels in the metadata and not in the URL, so objectUrlOf does not check it; the
  // path is refused here, before any request starts.
  if (!objectName) {
    throw OutsideBucketError(file.path());
  }
  const UploadMetadata metadata{std::string(bucketId), *objectName,
                                std::string(contentTypeFor(file.path())), "3600"};
  // No upload exists yet, so the target is the URL that creates them. The later PATCH, HEAD and
  // DELETE need the Location that the answer brings.
  auto made = state.uploadRequest("POST", {uploadsUrl(), upsert}, file.path(), {});
  made.request.headers.emplace_back("Upload-Length", std::to_string(file.size()));
  made.request.headers.emplace_back("Upload-Metadata", uploadMetadataValue(metadata));
  // An empty POST made twice makes two uploads, one left to expire: it may be tried again.
  made.request.retrying = Retrying::asSettingsAllow;
  return state.start(std::move(made),
                     [done = std::move(done)](RequestEnd end) { done(sendEndOf(std::move(end))); });
}

RequestTicket BucketClient::patchUpload(const UploadTarget& upload, const FileSource& file,
                                        RunningDigest& digest, std::uint64_t begin,
                                        std::uint64_t end, std::chrono::milliseconds delay,
                                        SendDone done) {
  auto& state = *state_;
  auto made = state.uploadRequest("PATCH", upload, file.path(), delay);
  made.body = std::make_unique<FileWindowBody>(file, digest, begin, end);
  made.request.body = made.body.get();
  made.request.headers.emplace_back("Upload-Offset", std::to_string(begin));
  made.request.carriage = carriageOfChunk(end - begin, state.chunkSize);
  return state.start(std::move(made), [done = std::move(done)](RequestEnd ended) {
    done(sendEndOf(std::move(ended)));
  });
}

RequestTicket BucketClient::headUpload(const UploadTarget& upload, const std::string& path,
                                       std::chrono::milliseconds delay, SendDone done) {
  auto& state = *state_;
  return state.start(state.uploadRequest("HEAD", upload, path, delay),
                     [done = std::move(done)](RequestEnd end) { done(sendEndOf(std::move(end))); });
}

RequestTicket BucketClient::deleteUpload(const UploadTarget& upload, const std::string& path,
                                         SendDone done) {
  auto& state = *state_;
  return state.start(state.uploadRequest("DELETE", upload, path, {}),
                     [done = std::move(done)](RequestEnd end) { done(sendEndOf(std::move(end))); });
}

std::string BucketClient::uploadsUrl() const {
  return state_->storageUrl + "/upload/resumable";
}

// The path added to the base URL does not matter, as the text holds only scheme, host and port.
// recordDigest hashes such a text, so a change of its form would leave earlier records unfound.
std::string BucketClient::origin() const {
  return originText(state_->storageUrl);
}

void BucketClient::runUntilOneEnds() {
  state_->http.runUntilOneEnds();
}

bool BucketClient::runUntilOneEndsOrReadable(int descriptor) {
  return state_->http.runUntilOneEndsOrReadable(descriptor);
}

std::size_t BucketClient::inFlight() const {
  return state_->http.inFlight();
}

bool BucketClient::dropIfUnsent(RequestTicket ticket) {
  // When the transport declines, the entry must stay, since the running request still reads its
  // body and its callback will erase it.
  if (!state_->http.dropIfUnsent(ticket)) {
    return false;
  }
  state_->forget(ticket);
  return true;
}

void BucketClient::drop(RequestTicket ticket) {
  // The transport goes first: forget frees the request and the body that it may still be reading.
  // The same order holds in dropAll.
  state_->http.drop(ticket);
  state_->forget(ticket);
}

void BucketClient::dropAll() {
  state_->http.dropAll();
  state_->pending.clear();
}

std::string BucketClient::keyFrom(const ServiceResponse& response) {
  return keyOf(handleResponse(response));
}

std::string BucketClient::uploadObject(const std::string& path) {
  return sendAndRun(Sending::create, path);
}

std::string BucketClient::updateObject(const std::string& path) {
  return sendAndRun(Sending::replace, path);
}

std::string BucketClient::sendAndRun(Sending sending, const std::string& path) {
  // The path is checked before its file is read, so a refused path costs nothing.
  const auto url = objectUrlOf(path);
  const FileSource file(path);
  std::optional<SendEnd> ended;
  const auto ticket = send(sending, file, [&ended](SendEnd end) { ended = std::move(end); });
  try {
    // Each turn ends a request or leaves none in flight.
    while (!ended && inFlight() > 0) {
      runUntilOneEnds();
    }
  } catch (...) {
    drop(ticket); // nothing may run on once its caller has moved on
    throw;
  }
  if (!ended) {
    throw TransportError("The request was dropped", url);
  }
  if (ended->failure) {
    std::rethrow_exception(ended->failure);
  }
  if (!ended->response) { // a POST whose response was lost, and whose object was found
    throw TransportError("The answer was lost", url);
  }
  return keyFrom(*ended->response);
}

} // namespace dorvs
