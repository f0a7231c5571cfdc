#pragma once

#include "storage/bucket_requests.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dorvs::testing {

// How one request ends, as a test's script says.
struct Ending {
  int after = 1;       // turns after its start (the run goes turn by turn; ties end in start order)
  bool unsent = false; // dropIfUnsent ends it: its body is not out, or it waits for a new try
  std::optional<ServiceResponse> response; // the service's response
  std::exception_ptr failure;              // or the failure that kept it from coming
  std::string whatFailed;
  bool found = false;     // a POST whose response was lost, and whose object its HEAD found
  std::uint64_t kept = 0; // of a PATCH that ends as scripted: the bytes the upload took
  int tries = 1;          // the transport's tries it took
};

// Builds endings: a response of the service, a failure, a lost response found.
Ending responded(int status, std::string body, Headers headers = {}, int after = 1);
Ending refusedWith(int status, const std::string& error, const std::string& message, int after = 1);
Ending failedWith(std::exception_ptr failure, std::string whatFailed, int after = 1);
Ending lostResponseFound(int after = 1);
Ending at(int after, Ending ending);
Ending unsent(Ending ending);

// The bucket's requests as a script plays them, with no socket. Each request is recorded as
// "METHOD name" ("POST a.json", "HEAD a.json", "PUT a.json"; for a resumable upload "create
// a.bin", "PATCH a.bin 0-4", "HEAD upload a.bin", "DELETE a.bin"; for a listing "LIST a/",
// "LIST a/ after a/x.json" or "LIST by offset a/ from 1000", with " limit N" when a page is
// asked for fewer objects than a whole one), with " after N ms" when
// asked to wait, and each drop as "drop METHOD name" or "drop if unsent METHOD name: kept".
// A request ends as its label's script says, in order; with nothing scripted, as the service
// would: the fake keeps the objects and uploads that earlier requests stored.
class ScriptedRequests final : public BucketRequests {
public:
  ScriptedRequests(int jobs, UnchangedFiles unchanged = UnchangedFiles::send, int retries = 0);

  // Says how the next requests of label end, one ending per request.
  void script(const std::string& label, std::vector<Ending> endings);
  // Runs action when a request of label starts, as the world changing under the run.
  void whenStarted(const std::string& label, std::function<void()> action);
  // Stores an object as an earlier run would have, with the bytes of the local file path.
  void holdObject(const std::string& path, const std::string& bytes);
  // Loses an object, as a service that never made it of a whole upload.
  void dropObject(const std::string& path) { objects_.erase(path); }

  // Makes list-v2 respond 400 "not available", as an older project does.
  void withoutListV2() { listV2_ = false; }
  // Sets how many objects a page of list-v2 holds (the service's most is 1,000).
  void listPagesOf(std::size_t objects) { pageSize_ = objects; }

  // Returns the requests and drops, in the order they were made.
  const std::vector<std::string>& log() const { return log_; }
  // Returns the notices told by the retry policy and the resumable path alike.
  const std::vector<std::string>& notices() const { return notices_; }
  // Returns the objects held, by name, with their bytes.
  const std::map<std::string, std::string>& objects() const { return objects_; }
  // Returns the most requests that were ever in flight at once.
  std::size_t mostInFlight() const { return mostInFlight_; }
  // Returns a sink that gathers notices with those of the policy.
  NoticeSink noticeSink();

  UnchangedFiles unchanged() const override { return unchanged_; }
  int jobs() const override { return jobs_; }
  const RetryPolicy& retryPolicy() const override { return policy_; }
  std::string objectUrlOf(const std::string& path) const override;
  std::string uploadsUrl() const override {
    return "https://bucket.test/storage/v1/upload/resumable";
  }
  std::string origin() const override { return "https://bucket.test:443"; }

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
  // Returns at once when descriptor is readable, as a client whose poll saw it first.
  bool runUntilOneEndsOrReadable(int descriptor) override;
  std::size_t inFlight() const override { return flying_.size(); }
  bool dropIfUnsent(RequestTicket ticket) override;
  void drop(RequestTicket ticket) override;
  void dropAll() override;

private:
  struct Flying {
    RequestTicket ticket;
    std::string label;
    int endsAt;
    Ending ending;
    std::function<void(Ending)> done;
  };

  RequestTicket start(std::string label, std::chrono::milliseconds delay, Ending byDefault,
                      std::function<void(Ending)> done);
  std::optional<Ending> scripted(const std::string& label);
  Ending listingOf(const ListingAsk& ask) const;

  int jobs_;
  UnchangedFiles unchanged_;
  std::vector<std::string> notices_;
  RetryPolicy policy_;
  std::map<std::string, std::deque<Ending>> scripts_;
  std::map<std::string, std::function<void()>> actions_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::uint64_t> uploads_; // offsets by location
  std::vector<Flying> flying_;
  std::vector<std::string> log_;
  RequestTicket nextTicket_ = 1;
  int turn_ = 0;
  std::size_t mostInFlight_ = 0;
  bool listV2_ = true;
  std::size_t pageSize_ = 1000;
};

} // namespace dorvs::testing
