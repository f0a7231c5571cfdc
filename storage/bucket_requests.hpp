#pragma once

#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "http/retry.hpp"
#include "storage/response.hpp"
#include "storage/settings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorvs {

// What the service tells of a stored object when asked with HEAD.
struct StoredObject {
  std::optional<std::uint64_t> size; // its Content-Length, when a number
  std::optional<std::string> etag;
};

// One object of a folder's listing: its whole name, and what a HEAD of it would tell.
struct ListedObject {
  std::string name;
  StoredObject stored;
};

// The two listings of a folder the service may speak: the paged one that stops at the
// folder's own objects (list-v2 with a delimiter, paged by a cursor), and the older one of a
// folder, paged by an offset, for projects that do not offer the first.
enum class ListingKind { byCursor, byOffset };

// The page of a folder's listing to ask for.
struct ListingAsk {
  ListingKind kind = ListingKind::byCursor;
  std::string folder;       // "" for the bucket's top, otherwise ending in '/': "a/b/"
  std::string cursor;       // byCursor: where the page starts; empty for the first
  std::uint64_t offset = 0; // byOffset: how many entries the pages before it held
  std::uint32_t limit = 0;  // the most objects the page is asked for; 0 for a whole page
};

// What a page of a listing told: its objects and the page after it, or that the service
// does not offer this listing, or the failure that kept it from coming after its tries.
struct Listed {
  std::vector<ListedObject> objects; // the folder's own objects, by whole names
  std::optional<ListingAsk> next;    // the next page to ask for; absent after the last
  bool notAvailable = false;         // list-v2 refused as "not available": ask byOffset instead
  std::exception_ptr failure;
  std::string whatFailed; // as a notice names it
  int requestsSent = 0;   // every request that went out for it: each try and redirect hop
};

using ListDone = std::function<void(Listed listed)>;

// Names a request from its start to its end; a request may be dropped by its ticket.
using RequestTicket = std::uint64_t;

// What asking about a path told: the stored object when the service responded with 200; none
// otherwise, and then absent when it responded with 400 or 404. A HEAD has no body to tell a
// missing object from a bad key or a fault that passes; the service responds with 400 for a
// missing object. Any other end tells nothing, and says why.
struct Asked {
  std::optional<StoredObject> stored;
  bool absent = false;
  std::string whatFailed;     // when neither stored nor absent: as a notice names it
  bool passing = false;       // whether that end may pass: no response, or a passing status
  std::exception_ptr failure; // the failure, when no response came
  std::optional<std::string> retryAfter;
  int requestsSent = 0;      // every request that went out for it: each try and redirect hop
  std::optional<int> status; // of the response, when one came
};

using AskDone = std::function<void(const Asked& asked)>;

// How sending a file ended: the service's response, or the failure that kept it from coming.
// A redirect away from the service is such a failure, a StorageError with the redirect's
// status. When the response to a POST was lost to the peer's reset, the path is asked about
// (HEAD): found, the object exists, as a "Duplicate" would have said.
struct SendEnd {
  std::optional<ServiceResponse> response;
  std::exception_ptr failure;
  std::string whatFailed; // as a notice of a new try would name it
  bool found = false;
  int tries = 0;        // the transport's tries that went out, free resends aside
  int requestsSent = 0; // every request that went out for it: each try and redirect hop
};

// Takes how sending a file ended.
using SendDone = std::function<void(SendEnd end)>;

// What sending a file does to its object: POST creates it, PUT replaces it.
enum class Sending { create, replace };

// A resumable upload made on the service: its Location, resolved and within the base URL's
// origin, and the x-upsert that every one of its requests carries.
struct UploadTarget {
  std::string location;
  bool upsert = false;
};

// The requests that publishing a run's paths makes of the bucket, and the run's rules for
// them. They run together: each is started with a callback that a later runUntilOneEnds
// calls with its end, and each may be dropped before it ends. The bucket client makes them
// over the transport; the publication's tests hand in a scripted one.
class BucketRequests {
public:
  virtual ~BucketRequests() = default;

  // Returns what becomes of files the service already holds.
  virtual UnchangedFiles unchanged() const = 0;
  // Returns how many requests may be in flight at once.
  virtual int jobs() const = 0;
  // Returns the rule for new tries of the run, and its notices.
  virtual const RetryPolicy& retryPolicy() const = 0;

  // Returns the URL of the object path; throws OutsideBucketError for a path that leads out
  // of the bucket.
  virtual std::string objectUrlOf(const std::string& path) const = 0;
  // Returns the URL that creates uploads.
  virtual std::string uploadsUrl() const = 0;
  // Returns the text of the base URL's origin, "scheme://host:port".
  virtual std::string origin() const = 0;

  // Starts asking (HEAD, asked once) whether the object path is stored, once delay has
  // passed. A failure of the question counts as no response: the upload that follows meets it
  // again.
  virtual RequestTicket ask(const std::string& path, std::chrono::milliseconds delay,
                            AskDone done) = 0;
  // Starts asking for a page of a folder's listing. A passing failure is tried again as the
  // retry policy allows, and told as the listing of its folder.
  virtual RequestTicket list(const ListingAsk& ask, ListDone done) = 0;
  // Starts sending the file to its object; the file must stay open until the request ends or
  // is dropped. A passing failure is tried again as the retry policy allows.
  virtual RequestTicket send(Sending sending, const FileSource& file, SendDone done) = 0;
  // The requests of a resumable upload. Each ends with the service's response as it came, for
  // the caller to read (resumable_protocol.hpp), or with the failure that kept it from coming;
  // none but the creation is sent again by the transport, so that the caller decides every
  // new try.
  //
  // Starts creating an upload of the file (an empty POST with the file's size and metadata).
  virtual RequestTicket createUpload(const FileSource& file, bool upsert, SendDone done) = 0;
  // Starts sending the file's bytes [begin, end) to the upload, hashed on the way by digest,
  // once delay has passed. The file and the digest must outlive the request.
  virtual RequestTicket patchUpload(const UploadTarget& upload, const FileSource& file,
                                    RunningDigest& digest, std::uint64_t begin, std::uint64_t end,
                                    std::chrono::milliseconds delay, SendDone done) = 0;
  // Starts asking the upload's offset (HEAD) once delay has passed; path names it in notices.
  virtual RequestTicket headUpload(const UploadTarget& upload, const std::string& path,
                                   std::chrono::milliseconds delay, SendDone done) = 0;
  // Starts deleting an unfinished upload.
  virtual RequestTicket deleteUpload(const UploadTarget& upload, const std::string& path,
                                     SendDone done) = 0;

  // Runs the requests started until at least one has ended and been handed to its callback;
  // returns at once when none is left.
  virtual void runUntilOneEnds() = 0;
  // Runs the requests started until at least one has ended and been handed to its callback,
  // or until descriptor is readable (or at its end), whichever comes first; returns whether
  // descriptor is readable. Returns at once, with false, when none is left.
  virtual bool runUntilOneEndsOrReadable(int descriptor) = 0;
  // Returns how many requests have started and not ended.
  virtual std::size_t inFlight() const = 0;
  // Ends the request at once, without calling back, if it is waiting to be tried again or
  // its body has not gone out whole, so that nothing is stored for it; returns whether it
  // was ended. Otherwise it runs on to its response, and is never tried again.
  virtual bool dropIfUnsent(RequestTicket ticket) = 0;
  // Ends the request at once, without calling back, however far it has come.
  virtual void drop(RequestTicket ticket) = 0;
  // Ends every request at once, without calling back.
  virtual void dropAll() = 0;
};

// How sending a file ended, in the terms the publication decides by. A passing response that
// comes as the end of a send was its last try: the service's word stands, as a refusal.
enum class SendClass {
  stored,    // the service responded with the stored key
  refused,   // the service refused the file, as the message says
  duplicate, // the object exists: a POST met "Duplicate", or its lost response's HEAD found it
  failed,    // a lasting failure, which ends the run
};

// The class of a file's send and what goes with it: the refusal's message, or the failure.
struct SendVerdict {
  SendClass kind;
  std::string message;
  std::exception_ptr failure;
};

// Returns what the end of a HEAD of an object tells of it.
Asked askedOf(const SendEnd& end);

// Returns what the end of a listing's request tells of its page; ask is the page it asked.
Listed listedOf(const SendEnd& end, const ListingAsk& ask);

// Classifies how sending a file ended; a "Duplicate" counts only for a POST.
SendVerdict classifySend(const SendEnd& end, Sending sending);

// How the response to a PATCH of a resumable upload ended its try.
enum class PatchClass {
  moved,        // 204 with an offset past where the try began and within the file
  objectExists, // 409: the object was stored meanwhile, and the upload has no upsert
  uploadGone,   // 404: the upload expired or was removed
  passing,      // a conflict, an offset of no use, or a passing response: the try is repeated
  refused,      // the service refused the upload
};

// Classifies a PATCH's response, given the offset its try began at and the file's size.
PatchClass classifyPatchResponse(const ServiceResponse& response, std::uint64_t tryStart,
                                 std::uint64_t size);

// Returns whether a response is the 409 that says the object exists.
bool saysObjectExists(const ServiceResponse& response);

} // namespace dorvs
