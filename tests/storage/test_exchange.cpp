#include "common/format_error.hpp"
#include "files/file_source.hpp"
#include "http/errors.hpp"
#include "http/http_client.hpp"
#include "storage/bucket_client.hpp"
#include "storage/errors.hpp"
#include "tests/support/storage_server.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

namespace dorvs {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StorageServer;

// Every test publishes one small file from a fresh working folder.
class ExchangeTest : public ::testing::Test {
protected:
  // The file is written under a relative name, so the change of folder must come first. The old
  // folder is saved for the destructor to return to.
  ExchangeTest() : workDir_(testing::freshTempDir("dorvs-work")) {
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(workDir_);
    std::ofstream("a.json") << "{}";
  }
  ~ExchangeTest() override {
    // The process has to leave the folder before it is deleted, as the next test asks for the
    // current one.
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(workDir_);
  }

  // The address and the trust come separately, so that a test can aim at a port where nobody
  // listens or trust no certificate, with the same key in each case.
  BucketClient client(const std::string& url, TrustAnchors trust) const {
    ClientSettings settings;
    settings.service = {url, server_.apiKey()};
    settings.connection.trust = std::move(trust);
    return BucketClient(settings);
  }
  BucketClient client() const { return client(server_.url(), {server_.caFile(), {}}); }

  std::string objectUrl() const { return server_.url() + "/storage/v1/object/dorv/a.json"; }

  // Runs the upload and returns the text of what it threw, after checking that the key
  // shows nowhere in it.
  template <typename Error> std::string failureOf(BucketClient bucket) {
    // Only the asked kind of error and kinds derived from it are caught here; another exception
    // leaves the helper and fails the test.
    try {
      bucket.uploadObject("a.json");
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), ::testing::Not(HasSubstr(server_.apiKey())));
      return error.what();
    }
    ADD_FAILURE() << "the upload did not throw the expected kind";
    // After an upload that did not throw, the empty text makes the caller's own check of the text
    // fail as well.
    return {};
  }

  std::filesystem::path workDir_;
  std::filesystem::path previousDir_;
  StorageServer server_;
};

json response(int status, std::vector<std::pair<std::string, std::string>> headers,
              std::string_view body, bool gzip = false) {
  json headerList = json::array();
  for (auto& [name, value] : headers) {
    headerList.push_back({name, value});
  }
  return {{"status", status},
          {"headers", headerList},
          {"body_b64", testing::encodeBase64(body)},
          {"gzip", gzip}};
}

const std::pair<std::string, std::string> jsonUtf8{"Content-Type",
                                                   "application/json; charset=utf-8"};

struct Stored {
  std::string key;
};
// The code is text because it can come from the answer's body, and the error is optional because a
// plain text answer has none.
struct Refused {
  std::string message;
  std::optional<std::string> error;
  std::string statusCode;
};
// Tells apart an answer that cannot be decoded or parsed (FormatError) from valid JSON of the
// wrong shape (TypeMismatchError).
struct Fails {
  enum Kind { format, typeMismatch } kind;
};
using Outcome = std::variant<Stored, Refused, Fails>;

TEST_F(ExchangeTest, JudgesResponsesAsTheyArriveOverTheWire) {
  struct Case {
    const char* name;
    json canned;
    Outcome outcome;
  } cases[] = {
      {"key", response(200, {jsonUtf8}, R"({"Key":"x"})"), Stored{"x"}},
      {"gzip", response(200, {jsonUtf8}, R"({"Key":"packed"})", true), Stored{"packed"}},
      {"utf-8", response(201, {jsonUtf8}, "{\"Key\":\"caf\xC3\xA9\"}"), Stored{"caf\xC3\xA9"}},
      {"latin-1 without charset",
       response(200, {{"Content-Type", "application/json"}}, "{\"Key\":\"caf\xC3\xA9\"}"),
       Stored{"caf\xC3\x83\xC2\xA9"}},
      {"duplicate",
       response(
           400, {jsonUtf8},
           R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})"),
       Refused{"The resource already exists", "Duplicate", "409"}},
      {"plain text", response(502, {{"Content-Type", "text/plain"}}, "Bad Gateway"),
       Refused{"Bad Gateway", std::nullopt, "502"}},
      {"redirect status", response(300, {}, ""), Refused{"", std::nullopt, "300"}},
      {"empty object", response(200, {jsonUtf8}, "{}"), Fails{Fails::typeMismatch}},
      {"key not text", response(200, {jsonUtf8}, R"({"Key":5})"), Fails{Fails::typeMismatch}},
      {"array", response(200, {jsonUtf8}, "[]"), Fails{Fails::typeMismatch}},
      {"empty success", response(200, {jsonUtf8}, ""), Fails{Fails::format}},
      {"no content", response(204, {}, ""), Fails{Fails::format}},
      {"bad ascii", response(400, {{"Content-Type", "text/plain; charset=us-ascii"}}, "\xFF"),
       Fails{Fails::format}},
  };
  auto bucket = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(json::array({c.canned}));
    try {
      const auto key = bucket.uploadObject("a.json");
      ASSERT_TRUE(std::holds_alternative<Stored>(c.outcome)) << "stored as " << key;
      EXPECT_EQ(key, std::get<Stored>(c.outcome).key);
    } catch (const StorageError& error) {
      ASSERT_TRUE(std::holds_alternative<Refused>(c.outcome)) << error.what();
      const auto& expected = std::get<Refused>(c.outcome);
      EXPECT_EQ(error.message(), expected.message);
      EXPECT_EQ(error.error(), expected.error);
      EXPECT_EQ(error.statusCode(), expected.statusCode);
    } catch (const FormatError& error) {
      ASSERT_TRUE(std::holds_alternative<Fails>(c.outcome)) << error.what();
      EXPECT_EQ(std::get<Fails>(c.outcome).kind, Fails::format) << error.what();
    } catch (const TypeMismatchError& error) {
      ASSERT_TRUE(std::holds_alternative<Fails>(c.outcome)) << error.what();
      EXPECT_EQ(std::get<Fails>(c.outcome).kind, Fails::typeMismatch) << error.what();
    }
  }
  // Every response above came over the one connection the client opened.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests.front().connection, requests.back().connection);
}

TEST_F(ExchangeTest, TakesAResponseOfExactlyOneMebibyteAndRefusesOneByteMore) {
  // A JSON object of exactly `size` bytes: the key, then padding in a second member.
  auto responseOf = [](std::size_t size) {
    const std::string start = R"({"Key":"dorv/a.json","pad":")";
    return start + std::string(size - start.size() - 2, 'p') + "\"}";
  };
  const struct {
    std::size_t size;
    bool gzip;
    bool taken;
  } cases[] = {
      {responseLimit, false, true},
      {responseLimit + 1, false, false},
      {responseLimit, true, true},
      {responseLimit + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.gzip ? " gzip" : " plain"));
    server_.script(json::array({response(200, {jsonUtf8}, responseOf(c.size), c.gzip)}));
    try {
      EXPECT_EQ(client().uploadObject("a.json"), "dorv/a.json");
      EXPECT_TRUE(c.taken);
    } catch (const TransportError& error) {
      EXPECT_FALSE(c.taken);
      EXPECT_THAT(error.what(), HasSubstr("is too large: its body passed the limit of 1 MiB"));
    }
  }
}

// Retries with a clock that never sleeps: the waits and notices are recorded instead.
struct RecordedRetries {
  std::vector<std::string> notices;
  std::vector<std::chrono::milliseconds> waits;
  // Handed out one after another, starting again from the front when used up, so the expected
  // waits can be worked out exactly.
  std::vector<double> factors{0.5, 1.0, 0.75, 1.0, 1.0, 1.0};
  std::size_t nextFactor = 0;

  // The functions made here and in sink() hold a pointer to this object, so it must stay in place
  // and outlive the client that uses them.
  RetryClock clock() {
    return {[] { return std::chrono::system_clock::now(); },
            [this] { return factors.at(nextFactor++ % factors.size()); },
            [this](std::chrono::milliseconds wait) { waits.push_back(wait); }};
  }
  NoticeSink sink() {
    return [this](const std::string& line) { notices.push_back(line); };
  }
};

TEST_F(ExchangeTest, TriesPassingFailuresAgainAsOftenAsAskedAndNoOthers) {
  using std::chrono::milliseconds;
  const auto busy = response(503, {{"Retry-After", "7"}}, "busy");
  const auto slowDown = response(
      400, {jsonUtf8}, R"({"statusCode":"429","error":"TooManyRequests","message":"slow down"})");
  const auto refused =
      response(401, {jsonUtf8}, R"({"statusCode":"401","error":"Unauthorized","message":"no"})");
  const auto stored = response(200, {jsonUtf8}, R"({"Key":"dorv/a.json"})");
  json dropped = {{"drop", "before_head"}};
  const struct {
    const char* name;
    int retries;
    json script;
    bool stored;
    std::size_t requests;
    std::vector<std::string> notices;
    std::vector<milliseconds> waits;
  } cases[] = {
      {"passing, then stored",
       3,
       json::array({busy, slowDown, dropped, dropped, dropped, dropped, dropped, dropped, stored}),
       true,
       9,
       // A dropped connection is sent again five times on a new one, free; the sixth drop
       // spends a try.
       {"a.json: HTTP 503; trying again in 7.0 s (1 of 3)",
        "a.json: HTTP 400; trying again in 1.0 s (2 of 3)",
        "a.json: Empty reply from server; trying again in 4.0 s (3 of 3)"},
       // Retry-After, then 2 s and 4 s times the factors 0.5 and 1.
       {milliseconds(7000), milliseconds(1000), milliseconds(4000)}},
      {"constant 503: R + 1 requests, and the last one says so",
       2,
       json::array({busy, busy, busy}),
       false,
       3,
       {"a.json: HTTP 503; trying again in 7.0 s (1 of 2)",
        "a.json: HTTP 503; trying again in 7.0 s (2 of 2)",
        "a.json: HTTP 503; no tries left (2 tried again)"},
       {milliseconds(7000), milliseconds(7000)}},
      {"Retry-After of a 429, as of any passing answer",
       1,
       json::array({response(429, {{"Retry-After", "3"}}, "slow down"), stored}),
       true,
       2,
       {"a.json: HTTP 429; trying again in 3.0 s (1 of 1)"},
       {milliseconds(3000)}},
      {"401 is never tried again", 5, json::array({refused}), false, 1, {}, {}},
      {"no retries by default", 0, json::array({busy}), false, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_.requests().size();
    server_.script(c.script);
    RecordedRetries recorded;
    ClientSettings settings;
    settings.service = {server_.url(), server_.apiKey()};
    settings.connection.trust = {server_.caFile(), {}};
    settings.connection.retries = c.retries;
    BucketClient bucket(settings, nullptr, recorded.sink(), recorded.clock());
    try {
      EXPECT_EQ(bucket.uploadObject("a.json"), "dorv/a.json");
      EXPECT_TRUE(c.stored);
    } catch (const StorageError& error) {
      EXPECT_FALSE(c.stored) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    if (!c.notices.empty()) {
      EXPECT_EQ(recorded.notices, c.notices);
      EXPECT_EQ(recorded.waits, c.waits);
    } else {
      EXPECT_EQ(recorded.notices.size(), c.requests - 1);
    }
  }
}

TEST_F(ExchangeTest, AWaitBeforeANewTryHoldsBackThatRequestAlone) {
  using Clock = std::chrono::steady_clock;
  // A is asked to wait, whichever request the server reads first; B's body is still on its
  // way meanwhile.
  std::ofstream("b.json") << "[" + std::string(8 * 1024 * 1024, ' ') + "]";
  auto busy = response(503, {{"Retry-After", "5"}}, "busy");
  busy["target"] = "/storage/v1/object/dorv/a.json";
  server_.script(json::array({busy}));
  ClientSettings settings;
  settings.service = {server_.url(), server_.apiKey()};
  settings.connection.trust = {server_.caFile(), {}};
  settings.connection.retries = 1;
  settings.connection.jobs = 2;
  std::vector<std::string> notices;
  BucketClient bucket(settings, nullptr,
                      [&notices](const std::string& line) { notices.push_back(line); });
  const FileSource a("a.json");
  const FileSource b("b.json");
  const auto start = Clock::now();
  std::vector<std::pair<std::string, Clock::duration>> ends;
  for (const auto* file : {&a, &b}) {
    bucket.send(Sending::create, *file, [&ends, start, file](SendEnd end) {
      EXPECT_TRUE(end.response && end.response->status() == 200);
      ends.emplace_back(file->path(), Clock::now() - start);
    });
  }
  while (bucket.inFlight() > 0) {
    bucket.runUntilOneEnds();
  }
  ASSERT_EQ(notices.size(), 1U);
  ASSERT_EQ(ends.size(), 2U);
  const auto& waited = ends[1].first;
  EXPECT_EQ(waited, "a.json");
  EXPECT_EQ(notices[0], "a.json: HTTP 503; trying again in 5.0 s (1 of 1)");
  // Generous bounds that a wait holding back both requests would not meet.
  EXPECT_LT(ends[0].second, std::chrono::milliseconds(4000));
  EXPECT_GE(ends[1].second, std::chrono::milliseconds(5000));
}

// Binding to port 0 makes the system choose a free port, and getsockname reads which one it was.
// Once the socket is closed nobody listens there, so a connection is refused. The port is stored
// in network byte order, hence ntohs.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(ExchangeTest, ARefusedConnectionIsATransportErrorWithItsSocketCause) {
  const auto url = "https://127.0.0.1:" + std::to_string(unusedPort());
  const auto text = failureOf<TransportError>(client(url, {server_.caFile(), {}}));
  EXPECT_THAT(text, StartsWith("Connection failed with "));
  EXPECT_THAT(text, HasSubstr(", uri=" + url + "/storage/v1/object/dorv/a.json"));
}

TEST_F(ExchangeTest, AnUntrustedCertificateFailsTheHandshakeBeforeAnythingIsSent) {
  const auto text = failureOf<TlsError>(client(server_.url(), {}));
  EXPECT_THAT(text, StartsWith("Secure connection failed: "));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ExchangeTest, AConnectionDroppedBeforeTheHeadIsATransportError) {
  // Dropped before any byte of the response: sent again on a new connection five times, free.
  const json dropped = {{"drop", "before_head"}};
  server_.script(json::array({dropped, dropped, dropped, dropped, dropped, dropped, dropped}));
  const auto text = failureOf<TransportError>(client());
  EXPECT_EQ(text, "Connection failed with Empty reply from server, uri=" + objectUrl());
  EXPECT_EQ(server_.requests().size(), 6u);
}

TEST_F(ExchangeTest, AConnectionDroppedDuringTheBodyIsTheSocketFailureItself) {
  auto dropped = response(200, {jsonUtf8}, R"({"Key":)");
  dropped["drop"] = "during_body";
  server_.script(json::array({dropped}));
  EXPECT_EQ(failureOf<SocketError>(client()), "transfer closed with 1000 bytes remaining to read");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ExchangeTest, AStatusBelowOneHundredIsAProtocolFailure) {
  // libcurl refuses such a status line itself, before a response record could be made.
  server_.script(json::array(
      {{{"raw_b64", testing::encodeBase64("HTTP/1.1 042 Odd\r\nContent-Length: 0\r\n\r\n")}}}));
  EXPECT_EQ(failureOf<TransportError>(client()),
            "Request failed: Unsupported response code in HTTP response, uri=" + objectUrl());
}

TEST_F(ExchangeTest, FollowsFiveRedirectsWithinTheOriginAndNoMore) {
  const auto again = response(307, {{"Location", objectUrl()}}, "");
  server_.script(json::array({again, again, again, again, again}));
  EXPECT_EQ(client().updateObject("a.json"), "dorv/a.json");
  const auto followed = server_.requests();
  ASSERT_EQ(followed.size(), 6u);
  EXPECT_EQ(followed.back().method, "PUT");
  EXPECT_EQ(followed.back().body.size(), followed.front().body.size());

  server_.script(json::array({again, again, again, again, again, again}));
  EXPECT_THAT(failureOf<TransportError>(client()),
              StartsWith("Request failed: Maximum (5) redirects followed"));
  EXPECT_EQ(server_.requests().size(), 12u);
}

TEST_F(ExchangeTest, ARedirectToAnotherOriginIsNotFollowed) {
  StorageServer other;
  const auto port = server_.url().substr(server_.url().rfind(':'));
  const auto object = "/storage/v1/object/dorv/a.json";
  // Another port, the same host under another name, and another scheme: each is elsewhere.
  const auto here = server_.url();
  const struct {
    std::string location;
    std::string origin;
  } cases[] = {
      {other.url() + object + "?q=1", other.url()},
      {"https://localhost" + port + object, "https://localhost" + port},
      {"http://127.0.0.1" + port + object, "http://127.0.0.1" + port},
  };
  for (const auto& c : cases) {
    server_.script(json::array({response(307, {{"Location", c.location}}, "")}));
    try {
      client().uploadObject("a.json");
      ADD_FAILURE() << "the redirect to " << c.location << " was followed";
    } catch (const StorageError& error) {
      EXPECT_EQ(error.statusCode(), "307");
      // Origins only: the path and query stay out of the line.
      EXPECT_EQ(error.message(),
                "Not following the redirect to " + c.origin + ": it leads away from " + here);
    }
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ExchangeTest, ARedirectToAnotherOriginEndsASentFileWithTheRedirectsRefusal) {
  StorageServer other;
  server_.script(json::array({response(308, {{"Location", other.url() + "/x"}}, "")}));
  auto bucket = client();
  const FileSource file("a.json");
  SendEnd told;
  bucket.send(Sending::create, file, [&told](SendEnd end) { told = std::move(end); });
  while (bucket.inFlight() > 0) {
    bucket.runUntilOneEnds();
  }
  ASSERT_TRUE(told.failure);
  try {
    std::rethrow_exception(told.failure);
  } catch (const StorageError& error) {
    EXPECT_EQ(error.statusCode(), "308");
    EXPECT_THAT(error.message(), StartsWith("Not following the redirect to " + other.url()));
  } catch (...) {
    ADD_FAILURE() << "the redirect's refusal is not a StorageError";
  }
  EXPECT_TRUE(other.requests().empty());
}

} // namespace
} // namespace dorvs
