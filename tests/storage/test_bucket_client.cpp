/*
 * Drives a BucketClient against a local HTTPS server that records what it receives, so the checks
 * cover the bytes of the requests as well as the results. uploadObject and updateObject run a
 * request to its end; calls such as send, ask and createUpload only start one, which advances
 * while the test runs the client and reports its outcome to a callback. A ticket lets the test
 * drop such a request again. The fixture changes the working folder of the whole process, so
 * relative paths land in a fresh folder and these tests cannot share a process with others running
 * in parallel.
 */
#include "common/unique_fd.hpp"
#include "files/file_read_error.hpp"
#include "files/running_digest.hpp"
#include "storage/bucket_client.hpp"
#include "storage/errors.hpp"
#include "storage/resumable_protocol.hpp"
#include "tests/support/storage_server.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace dorvs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::StorageServer;

constexpr std::string_view boundaryMarker = "boundary=";

// Runs each test in a fresh working folder, with a client of a fresh local server.
class BucketClientTest : public ::testing::Test {
protected:
  // The members, the server among them, are set up before this body runs, so the server starts
  // while the old working folder is still current.
  BucketClientTest() : workDir_(testing::freshTempDir("dorvs-work")) {
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(workDir_);
  }
  // The process leaves the folder before deleting it; otherwise the next test would ask for a
  // current path that no longer exists.
  ~BucketClientTest() override {
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(workDir_);
  }

  BucketClient client(const StorageServer& server) const {
    ClientSettings settings;
    settings.service = {server.url(), server.apiKey()};
    settings.connection.trust = {server.caFile(), {}};
    return BucketClient(settings);
  }

  // Missing parent folders are made first: a path such as x/../q?v=1.png can only be opened while
  // x exists.
  void writeFile(const std::filesystem::path& path, std::string_view bytes) const {
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The value runs from behind the marker to the end of that header line. The head must hold the
  // marker, so this is for multipart requests alone.
  static std::string boundaryOf(const testing::RecordedRequest& request) {
    const auto start = request.head.find(boundaryMarker) + boundaryMarker.size();
    return request.head.substr(start, request.head.find("\r\n", start) - start);
  }

  std::filesystem::path workDir_;
  std::filesystem::path previousDir_;
  StorageServer server_;
};

std::string expectedHead(const StorageServer& server, std::string_view method,
                         std::string_view target, std::string_view boundary,
                         std::size_t contentLength) {
  const auto host = server.url().substr(std::string_view("https://").size());
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host +
         "\r\nAccept-Encoding: gzip\r\nX-Client-Info: dorvs/0.0.1\r\nx-upsert: false\r\n"
         // The server records its own key as "[redacted]"; a wrong key would show as sent.
         "Authorization: Bearer [redacted]\r\napikey: [redacted]\r\n"
         "content-type: multipart/form-data; boundary=" +
         std::string(boundary) + "\r\nContent-Length: " + std::to_string(contentLength) +
         "\r\n\r\n";
}

// The body has two parts, each opened by "--" and the boundary: the cacheControl field, then the
// file under an empty field name. The last boundary has "--" behind it as well, which ends the
// body.
std::string expectedBody(std::string_view boundary, std::string_view mediaType,
                         std::string_view filename, std::string_view content) {
  const auto b = std::string(boundary);
  return "--" + b + "\r\ncontent-disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n--" +
         b + "\r\ncontent-type: " + std::string(mediaType) +
         "\r\ncontent-disposition: form-data; name=\"\"; filename=\"" + std::string(filename) +
         "\"\r\n\r\n" + std::string(content) + "\r\n--" + b + "--\r\n";
}

TEST_F(BucketClientTest, SendsTheRequestByteForByte) {
  writeFile("a.json", "{}");
  auto bucket = client(server_);

  EXPECT_EQ(bucket.uploadObject("a.json"), "dorv/a.json");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto boundary = boundaryOf(requests[0]);
  // 383 follows from a boundary of 70 characters: 135 bytes for the cacheControl part, 168 for the
  // head of the file part, 2 for the content and 78 for the closing boundary with its line breaks.
  EXPECT_EQ(requests[0].head,
            expectedHead(server_, "POST", "/storage/v1/object/dorv/a.json", boundary, 383));
  EXPECT_EQ(requests[0].body, expectedBody(boundary, "application/json", "a.json", "{}"));
}

TEST_F(BucketClientTest, CountsAnEmptyFileInTheContentLength) {
  writeFile("empty.json", "");
  client(server_).uploadObject("empty.json");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Against the 383 of a.json, the name empty.json is 4 bytes longer and the content 2 bytes
  // shorter: 383 + 4 - 2 = 385.
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nContent-Length: 385\r\n"));
  EXPECT_EQ(requests[0].body,
            expectedBody(boundaryOf(requests[0]), "application/json", "empty.json", ""));
}

TEST_F(BucketClientTest, NamesTheObjectAsTyped) {
  const auto absolute = (workDir_ / "abs" / "a.json").string();
  // The target has its dot segments resolved and special bytes percent-encoded. The filename stays
  // as typed, except that a double quote becomes %22, since it would end the quoted value early.
  // So x/../q?v=1.png is sent to q%3Fv=1.png but keeps its full spelling in the body.
  struct Case {
    std::string path;
    std::string target;
    std::string filename;
  } cases[] = {
      {"./scene.json", "/storage/v1/object/dorv/scene.json", "./scene.json"},
      {"my scene.json", "/storage/v1/object/dorv/my%20scene.json", "my scene.json"},
      {absolute, "/storage/v1/object/dorv/" + absolute, absolute},
      {"shot#2.png", "/storage/v1/object/dorv/shot%232.png", "shot#2.png"},
      {"x/../q?v=1.png", "/storage/v1/object/dorv/q%3Fv=1.png", "x/../q?v=1.png"},
      {"caf\xC3\xA9.json", "/storage/v1/object/dorv/caf%C3%A9.json", "caf\xC3\xA9.json"},
      {"say \"hi\".txt", "/storage/v1/object/dorv/say%20%22hi%22.txt", "say %22hi%22.txt"},
  };
  auto bucket = client(server_);
  for (const auto& c : cases) {
    writeFile(c.path, "x");
    try {
      bucket.updateObject(c.path);
    } catch (const StorageError&) {
      // The server refuses some of these names; what matters here is what it was sent.
    }
  }

  const auto requests = server_.requests();
  // One request per case, refused or not, is what lets index i pair a request with its case.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_THAT(requests[i].body, HasSubstr("filename=\"" + cases[i].filename + "\"\r\n"));
  }
}

TEST_F(BucketClientTest, UploadAndUpdateDifferInMethodAndBoundaryOnly) {
  // The length is given because the content starts with a NUL byte, at which a plain C string
  // would end.
  writeFile("model.glb", std::string("\0\x01\x02glTF", 7));
  auto bucket = client(server_);
  bucket.uploadObject("model.glb");
  bucket.updateObject("model.glb");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = boundaryOf(requests[0]);
  const auto second = boundaryOf(requests[1]);
  EXPECT_NE(first, second);
  // 70 characters is the longest boundary that MIME allows.
  EXPECT_EQ(first.size(), 70u);
  auto unified = requests[1].body;
  // The boundary is the one thing that may differ between the bodies, so it is evened out before
  // they are compared. The loop gets to its end because the two boundaries differ, so a replaced
  // spot no longer matches.
  for (auto at = unified.find(second); at != std::string::npos; at = unified.find(second)) {
    unified.replace(at, second.size(), first);
  }
  EXPECT_EQ(unified, requests[0].body);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "PUT");
  // One connection serves the whole client.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

// Counts what a progress observer hears.
struct CountingObserver : ProgressObserver {
  void requestProgress(const RequestProgress&) override { ++progress; }
  void requestEnded() override { ++ended; }
  void runProgress(const RunProgress&) override {}
  void runEnded() override {}
  int progress = 0;
  int ended = 0;
};

TEST_F(BucketClientTest, TellsTheObserverOfTheEndOfEveryRequest) {
  writeFile("a.json", "{}");
  ClientSettings settings;
  settings.service = {server_.url(), server_.apiKey()};
  settings.connection.trust = {server_.caFile(), {}};
  CountingObserver observer;
  BucketClient bucket(settings, &observer);

  bucket.uploadObject("a.json");
  EXPECT_EQ(observer.ended, 1);
  // Stored already: "Duplicate", then the PUT that replaces it.
  EXPECT_THROW(bucket.uploadObject("a.json"), StorageError);
  bucket.updateObject("a.json");
  // Three requests give three ends: the first upload, the refused one and the update. A refusal by
  // the server must not leave the observer waiting.
  EXPECT_EQ(observer.ended, 3);
}

TEST_F(BucketClientTest, TellsTheObserverOfTheEndOfARequestDroppedBeforeItsBodyWentOut) {
  writeFile("a.json", "{}");
  ClientSettings settings;
  settings.service = {server_.url(), server_.apiKey()};
  settings.connection.trust = {server_.caFile(), {}};
  CountingObserver observer;
  BucketClient bucket(settings, &observer);
  const FileSource file("a.json");
  // send only starts the request; as nothing runs the client in between, no body has gone out when
  // dropIfUnsent is asked. The callback of a dropped request is not called, hence the ADD_FAILURE
  // in it, while the observer still hears of the end.
  const auto ticket = bucket.send(Sending::create, file, [](SendEnd) { ADD_FAILURE(); });
  EXPECT_TRUE(bucket.dropIfUnsent(ticket));
  EXPECT_EQ(bucket.inFlight(), 0u);
  EXPECT_EQ(observer.ended, 1);
}

TEST_F(BucketClientTest, DropsARequestByItsTicketAndLeavesTheOthersRunning) {
  auto bucket = client(server_);
  std::vector<std::string> told;
  // The callbacks add to told as their requests end, so its contents show which ones finished and
  // in what order.
  const auto first = bucket.ask("a.json", {}, [&told](const Asked&) { told.push_back("a.json"); });
  bucket.ask("b.json", {}, [&told](const Asked&) { told.push_back("b.json"); });
  // A question has no body to hold back, so it counts as sent from its start.
  EXPECT_FALSE(bucket.dropIfUnsent(first));
  bucket.drop(first);
  EXPECT_EQ(bucket.inFlight(), 1u);
  while (bucket.inFlight() > 0) {
    bucket.runUntilOneEnds();
  }
  EXPECT_EQ(told, std::vector<std::string>{"b.json"});
}

TEST_F(BucketClientTest, DroppingATicketThatHasEndedLeavesTheLaterRequestsRunning) {
  auto bucket = client(server_);
  std::vector<std::string> told;
  const auto first = bucket.ask("a.json", {}, [&told](const Asked&) { told.push_back("a.json"); });
  bucket.runUntilOneEnds();
  bucket.ask("b.json", {}, [&told](const Asked&) { told.push_back("b.json"); });
  // The ticket of an ended request must match nothing any more. Were it to stand for a later
  // request, this would drop the question for b.json.
  EXPECT_FALSE(bucket.dropIfUnsent(first));
  bucket.drop(first);
  EXPECT_EQ(bucket.inFlight(), 1u);
  while (bucket.inFlight() > 0) {
    bucket.runUntilOneEnds();
  }
  EXPECT_EQ(told, (std::vector<std::string>{"a.json", "b.json"}));
}

TEST_F(BucketClientTest, RunsUntilARequestEndsOrADescriptorIsReadable) {
  auto bucket = client(server_);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::vector<std::string> told;
  // Nothing to read: the question runs to its end.
  bucket.ask("a.json", {}, [&told](const Asked&) { told.push_back("a.json"); });
  // false means that a request ended, true that the descriptor became readable first.
  EXPECT_FALSE(bucket.runUntilOneEndsOrReadable(readEnd.get()));
  EXPECT_EQ(told, std::vector<std::string>{"a.json"});
  // Something to read: back at once, the question still in flight for a later run. It is held
  // back a moment, so that no response on loopback can end it before the wait looks.
  const std::chrono::milliseconds heldBack(300);
  ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
  bucket.ask("b.json", heldBack, [&told](const Asked&) { told.push_back("b.json"); });
  EXPECT_TRUE(bucket.runUntilOneEndsOrReadable(readEnd.get()));
  EXPECT_EQ(bucket.inFlight(), 1u);
  bucket.runUntilOneEnds();
  EXPECT_EQ(told, (std::vector<std::string>{"a.json", "b.json"}));
  // The end of the input, with nothing left to read, counts as readable too; with no
  // request, nothing is waited for.
  char read = 0;
  // The byte written earlier is still in the pipe. It is taken out so that the end of the input
  // alone makes the descriptor readable.
  ASSERT_EQ(::read(readEnd.get(), &read, 1), 1);
  writeEnd.reset();
  bucket.ask("c.json", heldBack, [&told](const Asked&) { told.push_back("c.json"); });
  EXPECT_TRUE(bucket.runUntilOneEndsOrReadable(readEnd.get()));
  EXPECT_EQ(bucket.inFlight(), 1u);
  bucket.runUntilOneEnds();
  // The pipe is still at its end and would count as readable, but without a request in flight the
  // answer is false.
  EXPECT_FALSE(bucket.runUntilOneEndsOrReadable(readEnd.get()));
  EXPECT_EQ(told.size(), 3u);
}

// An exception_ptr cannot be looked into directly, so it is rethrown and caught to get at the
// message. It must not be null.
std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST_F(BucketClientTest, SendsTheBodylessRequestsOfAnUploadUnderTheirOwnMethods) {
  writeFile("big.bin", std::string(1000, 'x'));
  const FileSource file("big.bin");
  auto bucket = client(server_);
  std::vector<int> statuses;
  std::string location;
  const auto take = [&](SendEnd end) {
    // whatOf is evaluated only when the check fails, so a response without a failure never reaches
    // it. ASSERT_TRUE leaves the callback here, not the test.
    ASSERT_TRUE(end.response) << whatOf(end.failure);
    statuses.push_back(end.response->status());
    // A response without the header leaves location as it was, so the address from the creation
    // outlasts the later answers.
    if (const auto found = end.response->headers().find("location");
        found != end.response->headers().end()) {
      location = found->second;
    }
  };
  const auto run = [&bucket] {
    while (bucket.inFlight() > 0) {
      bucket.runUntilOneEnds();
    }
  };
  bucket.createUpload(file, false, take);
  // Each request is run to its end before the next starts: the upload's address comes from the
  // first answer, and the 404 for HEAD depends on the deletion.
  run();
  const UploadTarget upload{resolveLocation(location, bucket.uploadsUrl()), false};
  bucket.deleteUpload(upload, file.path(), take);
  run();
  bucket.headUpload(upload, file.path(), {}, take);
  run();
  EXPECT_EQ(statuses, (std::vector<int>{201, 204, 404}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // (method, whether it carries "Content-Length: 0")
  const std::pair<std::string, bool> expected[] = {
      {"POST", true}, {"DELETE", true}, {"HEAD", false}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& [method, emptyBody] = expected[i];
    EXPECT_EQ(requests[i].method, method);
    EXPECT_EQ(requests[i].head.find("Content-Length: 0\r\n") != std::string::npos, emptyBody)
        << requests[i].head;
    // Nothing names a type for a body that is not there.
    EXPECT_THAT(requests[i].head, Not(HasSubstr("ontent-Type"))) << requests[i].head;
    EXPECT_THAT(requests[i].head, HasSubstr("Tus-Resumable: 1.0.0\r\n"));
    EXPECT_TRUE(requests[i].body.empty());
  }
  EXPECT_THAT(requests[0].head, HasSubstr("Upload-Length: 1000\r\n"));
}

TEST_F(BucketClientTest, TheRequestsOfAnUploadNameItsObjectWhenTheyFail) {
  // The upload's address differs from run to run; the object's URL does not.
  writeFile("big.bin", std::string(1000, 'x'));
  const FileSource file("big.bin");
  auto bucket = client(server_);
  std::string location;
  bucket.createUpload(file, false, [&location](SendEnd end) {
    ASSERT_TRUE(end.response) << whatOf(end.failure);
    location = end.response->headers().find("location")->second;
  });
  while (bucket.inFlight() > 0) {
    bucket.runUntilOneEnds();
  }
  const UploadTarget upload{resolveLocation(location, bucket.uploadsUrl()), false};
  RunningDigest digest;
  // Each entry starts one kind of request for the same upload and leaves the running to the loop
  // below, so the three share one script and one set of checks.
  const std::function<void(SendDone)> requests[] = {
      [&](SendDone done) { bucket.patchUpload(upload, file, digest, 0, 1000, {}, done); },
      [&](SendDone done) { bucket.headUpload(upload, file.path(), {}, done); },
      [&](SendDone done) { bucket.deleteUpload(upload, file.path(), done); },
  };
  for (const auto& request : requests) {
    // Every connection closes before any byte of the response: past the free resends.
    server_.script(nlohmann::json::array({{{"drop", "before_head"}},
                                          {{"drop", "before_head"}},
                                          {{"drop", "before_head"}},
                                          {{"drop", "before_head"}},
                                          {{"drop", "before_head"}},
                                          {{"drop", "before_head"}}}));
    std::string failure;
    // The callback writes to failure by reference, so the client is run until nothing is in flight
    // before the string goes out of scope.
    request([&failure](SendEnd end) {
      ASSERT_TRUE(end.failure);
      failure = whatOf(end.failure);
    });
    while (bucket.inFlight() > 0) {
      bucket.runUntilOneEnds();
    }
    EXPECT_THAT(failure, ::testing::EndsWith(", uri=" + bucket.objectUrlOf("big.bin")));
    EXPECT_THAT(failure, Not(HasSubstr("/upload/resumable")));
  }
}

TEST_F(BucketClientTest, RefusesAPathThatLeadsOutOfTheBucketBeforeReadingIt) {
  auto bucket = client(server_);
  // Neither file exists, so OutsideBucketError shows that the path is judged before the file is
  // opened. In x/../../b/c the first ".." cancels the x, and the second leads out of the bucket.
  for (const auto* path : {"../a.json", "x/../../b/c"}) {
    EXPECT_THROW(bucket.uploadObject(path), OutsideBucketError) << path;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BucketClientTest, ReadsNoFileThatIsNotThereOrNotAFile) {
  // A folder can be opened for reading on POSIX systems, so a failed open alone would not tell it
  // from a file.
  std::filesystem::create_directory("folder");
  auto bucket = client(server_);
  for (const auto* path : {"missing.json", "folder"}) {
    try {
      bucket.uploadObject(path);
      ADD_FAILURE() << path << " was sent";
    } catch (const FileReadError& error) {
      EXPECT_THAT(error.what(), HasSubstr(path));
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

} // namespace
} // namespace dorvs
