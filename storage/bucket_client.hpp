#pragma once

#include "common/line_output.hpp"
#include "common/progress.hpp"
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorvs {

inline constexpr std::string_view bucketId = "dorv";
inline constexpr std::string_view clientInfo = "dorvs/0.0.1";
// Files larger than this are asked about (HEAD) before their bytes are sent.
inline constexpr std::uint64_t askFirstAbove = 8 * 1024 * 1024;

// What the service tells of a stored object when asked with HEAD.
struct StoredObject {
  std::optional<std::uint64_t> size; // its Content-Length, when a number
  std::optional<std::string> etag;
};

// Names a request of a bucket client from its start to its end; a request may be dropped by
// its ticket.
using RequestTicket = std::uint64_t;

// What asking about a path told: the stored object when the service answered 200; none
// otherwise, and then absent when it answered 404, that it holds no object there.
struct Asked {
  std::optional<StoredObject> stored;
  bool absent = false;
};

using AskDone = std::function<void(const Asked& asked)>;

// How sending a file ended: the service's answer, or the failure that kept it from coming.
// A redirect away from the service is such a failure, a StorageError with the redirect's
// status. When the answer to a POST was lost to the peer's reset, the path is asked about
// (HEAD): found, the object exists, as a "Duplicate" would have said.
struct SendEnd {
  std::optional<ServiceResponse> answer;
  std::exception_ptr failure;
  std::string whatFailed; // as a notice of a new try would name it
  bool found = false;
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

// The client of the bucket dorv. Setting it up sends nothing. Its requests run together:
// each is started with a callback that a later runUntilOneEnds calls with its end, and each
// may be dropped before it ends.
class BucketClient {
public:
  // Makes the client from settings already checked (readClientSettings). Progress goes to
  // observer, when given; it must outlive the client. Notices of new tries go to notices.
  explicit BucketClient(const ClientSettings& settings, ProgressObserver* observer = nullptr,
                        NoticeSink notices = {}, RetryClock clock = systemRetryClock());
  // Drops the requests still in flight.
  ~BucketClient();
  BucketClient(BucketClient&&) noexcept;
  BucketClient& operator=(BucketClient&&) noexcept;

  // Returns what becomes of files the service already holds.
  UnchangedFiles unchanged() const;
  // Returns how many requests may be in flight at once.
  int jobs() const;

  // Returns the URL of the object path; throws OutsideBucketError for a path that leads out
  // of the bucket.
  std::string objectUrlOf(const std::string& path) const;

  // Starts asking (HEAD, asked once) whether the object path is stored. A failure of the
  // question counts as no answer: the upload that follows meets it again.
  RequestTicket ask(const std::string& path, AskDone done);
  // Starts sending the file to its object; the file must stay open until the request ends or
  // is dropped. A passing failure is tried again as often as the settings allow.
  RequestTicket send(Sending sending, const FileSource& file, SendDone done);
  // The requests of a resumable upload. Each ends with the service's answer as it came, for
  // the caller to read (resumable_protocol.hpp), or with the failure that kept it from coming;
  // none is sent again by the transport, so that the caller decides every new try.
  //
  // Starts creating an upload of the file (an empty POST with the file's size and metadata).
  RequestTicket createUpload(const FileSource& file, bool upsert, SendDone done);
  // Starts sending the file's bytes [begin, end) to the upload, hashed on the way by digest,
  // once delay has passed. The file and the digest must outlive the request.
  RequestTicket patchUpload(const UploadTarget& upload, const FileSource& file,
                            RunningDigest& digest, std::uint64_t begin, std::uint64_t end,
                            std::chrono::milliseconds delay, SendDone done);
  // Starts asking the upload's offset (HEAD) once delay has passed; path names it in notices.
  RequestTicket headUpload(const UploadTarget& upload, const std::string& path,
                           std::chrono::milliseconds delay, SendDone done);
  // Starts deleting an unfinished upload.
  RequestTicket deleteUpload(const UploadTarget& upload, const std::string& path, SendDone done);
  // Returns the URL that creates uploads.
  std::string uploadsUrl() const;
  // Returns the text of the base URL's origin, "scheme://host:port".
  std::string origin() const;
  // Returns the wait before new try number attempt (1 for the first) of a resumable upload:
  // the same as a request's, by the client's clock.
  std::chrono::milliseconds resumeWait(int attempt,
                                       const std::optional<std::string>& retryAfter) const;
  // Returns how often a request failed in a passing way may be tried again.
  int retries() const;
  // Returns the notice that the last try for path failed in a passing way, as whatFailed.
  std::string giveUpNotice(const std::string& path, const std::string& whatFailed) const;

  // Runs the requests started until at least one has ended and been handed to its callback;
  // returns at once when none is left.
  void runUntilOneEnds();
  // Returns how many requests have started and not ended.
  std::size_t inFlight() const;
  // Ends the request at once, without calling back, if it is waiting to be tried again or
  // its body has not gone out whole, so that nothing is stored for it; returns whether it
  // was ended. Otherwise it runs on to its answer, and is never tried again.
  bool dropIfUnsent(RequestTicket ticket);
  // Ends the request at once, without calling back, however far it has come.
  void drop(RequestTicket ticket);
  // Ends every request at once, without calling back.
  void dropAll();

  // Returns whether the local file holds the stored object's bytes: the same size, and an
  // ETag that is the quoted MD5 of the file. Reads the file only when the sizes agree.
  static bool holdsSameContent(const FileSource& file, const StoredObject& stored);
  // Returns whether the stored object may hold the bytes sent: size bytes whose MD5 is md5Hex,
  // by its size and, when its ETag is a quoted MD5, by that too; an ETag of another form (a
  // multipart "…-N") checks the size only.
  static bool holdsSentBytes(const StoredObject& stored, std::uint64_t size,
                             const std::string& md5Hex);
  // Returns the stored key from the answer to a file's request; throws StorageError for a
  // refusal and TypeMismatchError for an answer of another shape.
  static std::string keyFrom(const ServiceResponse& answer);

  // Creates the object path from the local file path (POST) and waits for the answer;
  // returns the stored key.
  std::string uploadObject(const std::string& path);
  // Replaces the object path with the local file path (PUT) and waits; returns the key.
  std::string updateObject(const std::string& path);

private:
  struct State;

  std::string sendAndWait(Sending sending, const std::string& path);

  std::unique_ptr<State> state_;
};

} // namespace dorvs
