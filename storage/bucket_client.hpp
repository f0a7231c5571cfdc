#pragma once

#include "storage/file_source.hpp"
#include "storage/http_client.hpp"
#include "storage/multipart.hpp"
#include "storage/run_tally.hpp"
#include "storage/settings.hpp"

#include <cstdint>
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

// One file's request, ready to start: its body reads the file as libcurl takes it.
struct FileRequest {
  FileRequest(std::string boundary, std::string_view mediaType, const FileSource& file)
      : body(std::move(boundary), mediaType, file) {}
  FileRequest(const FileRequest&) = delete;
  FileRequest& operator=(const FileRequest&) = delete;

  MultipartBody body;
  HttpRequest request;
};

// The client of the bucket dorv. Setting it up sends nothing.
class BucketClient {
public:
  // Makes the client from settings already checked (readClientSettings). Progress goes to
  // observer, when given; it must outlive the client. With more than one job, it is told
  // of the whole run through the tally. Notices of new tries go to notices.
  explicit BucketClient(const ClientSettings& settings, ProgressObserver* observer = nullptr,
                        NoticeSink notices = {}, RetryClock clock = systemRetryClock());

  // Returns the HTTP client that runs the requests.
  HttpClient& http() { return http_; }
  // Returns the tally of the run's progress; absent with one job or without an observer.
  RunTally* tally() { return tally_.get(); }
  // Returns what becomes of files the service already holds.
  UnchangedFiles unchanged() const { return unchanged_; }
  // Returns how many requests may be in flight at once.
  int jobs() const { return jobs_; }

  // Returns the URL of the object path; throws OutsideBucketError for a path that leads out
  // of the bucket.
  std::string objectUrlOf(const std::string& path) const;
  // Makes the HEAD that asks whether the object path is stored.
  HttpRequest askRequest(const std::string& path) const;
  // Returns what a HEAD's end tells of the stored object: absent unless it answered 200. A
  // failure of the HEAD itself counts as no answer: the upload that follows meets it again.
  static std::optional<StoredObject> storedFrom(const RequestEnd& end);
  // Returns whether the local file holds the stored object's bytes: the same size, and an
  // ETag that is the quoted MD5 of the file. Reads the file only when the sizes agree.
  static bool holdsSameContent(const FileSource& file, const StoredObject& stored);
  // Makes the request that sends the file with method: POST creates, PUT replaces.
  std::unique_ptr<FileRequest> fileRequest(std::string_view method, const FileSource& file);
  // Returns the stored key from the answer to a file's request; throws StorageError for a
  // refusal and TypeMismatchError for an answer of another shape.
  static std::string keyFrom(const ServiceResponse& answer);

  // Creates the object path from the local file path (POST) and waits for the answer;
  // returns the stored key.
  std::string uploadObject(const std::string& path);
  // Replaces the object path with the local file path (PUT) and waits; returns the key.
  std::string updateObject(const std::string& path);

private:
  std::string sendFileRequest(std::string_view method, const std::string& path);

  std::string storageUrl_;
  std::string apiKey_;
  UnchangedFiles unchanged_;
  int jobs_;
  std::unique_ptr<RunTally> tally_; // declared before the client that reports to it
  HttpClient http_;
  BoundarySource boundaries_;
};

} // namespace dorvs
