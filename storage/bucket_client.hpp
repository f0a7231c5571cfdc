#pragma once

#include "common/line_output.hpp"
#include "common/progress.hpp"
#include "common/version.hpp"
#include "files/file_source.hpp"
#include "files/running_digest.hpp"
#include "http/retry.hpp"
#include "storage/bucket_requests.hpp"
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
// The value of the X-Client-Info header: the program and its version.
inline const std::string clientInfo = "dorvs/" + std::string(programVersion);
// Files larger than this are asked about (HEAD) before their bytes are sent.
inline constexpr std::uint64_t askFirstAbove = 8 * 1024 * 1024;

// The client of the bucket dorv: the bucket's requests made over the transport. Setting it
// up sends nothing.
class BucketClient final : public BucketRequests {
public:
  // Makes the client from settings already checked (readClientSettings). Progress goes to
  // observer, when given; it must outlive the client. Notices of new tries go to notices.
  explicit BucketClient(const ClientSettings& settings, ProgressObserver* observer = nullptr,
                        NoticeSink notices = {}, RetryClock clock = systemRetryClock());
  // Drops the requests still in flight.
  ~BucketClient() override;
  BucketClient(BucketClient&&) noexcept;
  BucketClient& operator=(BucketClient&&) noexcept;

  UnchangedFiles unchanged() const override;
  int jobs() const override;
  const RetryPolicy& retryPolicy() const override;

  std::string objectUrlOf(const std::string& path) const override;
  std::string uploadsUrl() const override;
  std::string origin() const override;

  RequestTicket ask(const std::string& path, std::chrono::milliseconds delay,
                    AskDone done) override;
  RequestTicket list(const ListingAsk& ask, ListDone done) override;
  RequestTicket send(Sending sending, const FileSource& file, SendDone done) override;
  RequestTicket createUpload(const FileSource& file, bool upsert, SendDone done) override;
  RequestTicket patchUpload(const UploadTarget& upload, const FileSource& file,
                            RunningDigest& digest, std::uint64_t begin, std::uint64_t end,
                            std::chrono::milliseconds delay, SendDone done) override;
  RequestTicket headUpload(const UploadTarget& upload, const std::string& path,
                           std::chrono::milliseconds delay, SendDone done) override;
  RequestTicket deleteUpload(const UploadTarget& upload, const std::string& path,
                             SendDone done) override;

  void runUntilOneEnds() override;
  std::size_t inFlight() const override;
  bool dropIfUnsent(RequestTicket ticket) override;
  void drop(RequestTicket ticket) override;
  void dropAll() override;

  // Returns the stored key from the response to a file's request; throws StorageError for a
  // refusal and TypeMismatchError for a response of another shape.
  static std::string keyFrom(const ServiceResponse& response);

  // Creates the object path from the local file path (POST) and runs until its request
  // ends; returns the stored key, or throws what kept it from being stored.
  std::string uploadObject(const std::string& path);
  // Replaces the object path with the local file path (PUT) and runs until it ends; returns
  // the key.
  std::string updateObject(const std::string& path);

private:
  struct State;

  std::string sendAndRun(Sending sending, const std::string& path);

  std::unique_ptr<State> state_;
};

} // namespace dorvs
