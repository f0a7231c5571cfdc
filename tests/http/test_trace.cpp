#include "http/http_client.hpp"
#include "tests/support/storage_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

namespace dorvs {
namespace {

using nlohmann::json;
using testing::StorageServer;

// A body held in memory, sent whole on every try.
class TextBody final : public RequestBody {
public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::string contentType() const override { return "text/plain"; }
  std::uint64_t contentLength() const override { return text_.size(); }
  std::size_t read(char* buffer, std::size_t size) override {
    const auto count = std::min(size, text_.size() - at_);
    text_.copy(buffer, count, at_);
    at_ += count;
    return count;
  }
  void rewind() override { at_ = 0; }
  RequestProgress progressAt(std::uint64_t) const override { return {}; }

private:
  std::string text_;
  std::size_t at_ = 0;
};

json answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  json headerList = json::array();
  for (auto& [name, value] : headers) {
    headerList.push_back({name, value});
  }
  return {{"status", status}, {"headers", headerList}};
}

// Each test sends requests through one client, with the trace on and one retry, to the local
// storage server, whose script gives the answers, and reads the lines the client told.
class TraceTest : public ::testing::Test {
protected:
  TraceTest() {
    ConnectionSettings settings;
    settings.trust.caFile = server_.caFile();
    settings.retries = 1;
    settings.trace = true;
    const RetryClock clock{[] { return std::chrono::system_clock::now(); }, [] { return 0.5; },
                           [](std::chrono::milliseconds) {}};
    client_.emplace(
        settings, nullptr, [this](const std::string& line) { lines_.push_back(line); }, clock);
  }

  // Sends a POST of five bytes to target and returns how it ended.
  RequestEnd post(const std::string& target) {
    TextBody body("hello");
    HttpRequest request;
    request.method = "POST";
    request.url = server_.url() + target;
    request.headers = {{"Authorization", "Bearer " + server_.apiKey()},
                       {"apikey", server_.apiKey()}};
    request.body = &body;
    request.subject = "a.txt";
    RequestEnd ended;
    client_->start(request, [&ended](RequestEnd end) { ended = std::move(end); });
    while (client_->inFlight() != 0) {
      client_->runUntilOneEnds();
    }
    return ended;
  }

  // Returns the trace lines told so far, each with its milliseconds as "N", checked to be a
  // number; the notices of new tries are left out.
  std::vector<std::string> traced() const {
    static const std::regex milliseconds(" [0-9]+ ms \\(");
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.starts_with("trace: ")) {
        EXPECT_TRUE(std::regex_search(line, milliseconds)) << line;
        EXPECT_EQ(line.find(server_.apiKey()), std::string::npos);
        found.push_back(std::regex_replace(line, milliseconds, " N ms ("));
      }
    }
    return found;
  }

  StorageServer server_;
  std::vector<std::string> lines_;
  std::optional<HttpClient> client_;
};

constexpr const char* object = "/storage/v1/object/dorv/a.txt";

TEST_F(TraceTest, TellsEachTryWithItsStatusBytesConnectionAndNumber) {
  server_.script(json::array({answer(200), answer(503), answer(200)}));
  post(std::string(object) + "?x=1");
  post(object);
  EXPECT_THAT(traced(),
              ::testing::ElementsAre(
                  "trace: POST /storage/v1/object/dorv/a.txt?x=1 200 5 B N ms (HTTP/1.1, "
                  "connection 1, try 1)",
                  "trace: POST /storage/v1/object/dorv/a.txt 503 5 B N ms (HTTP/1.1, connection "
                  "1, try 1)",
                  "trace: POST /storage/v1/object/dorv/a.txt 200 5 B N ms (HTTP/1.1, connection "
                  "1, try 2)"));
}

TEST_F(TraceTest, TellsEachRedirectHopAtTheTargetItWentTo) {
  server_.script(json::array(
      {answer(307, {{"Location", "/storage/v1/object/dorv/b.txt?hop=1"}}), answer(200)}));
  post(object);
  EXPECT_THAT(traced(),
              ::testing::ElementsAre(
                  "trace: POST /storage/v1/object/dorv/a.txt 307 5 B N ms (HTTP/1.1, connection "
                  "1, try 1)",
                  "trace: POST /storage/v1/object/dorv/b.txt?hop=1 200 5 B N ms (HTTP/1.1, "
                  "connection 1, try 1)"));
}

TEST_F(TraceTest, TellsAFailureInTheWordsOfTheErrorLines) {
  auto cut = answer(200);
  cut["drop"] = "during_body";
  server_.script(json::array({cut, cut}));
  const auto end = post(object);
  ASSERT_FALSE(end.whatFailed.empty());
  const auto tail = " 5 B N ms (HTTP/1.1, connection ";
  EXPECT_THAT(traced(), ::testing::ElementsAre("trace: POST " + std::string(object) + " " +
                                                   end.whatFailed + tail + "1, try 1)",
                                               "trace: POST " + std::string(object) + " " +
                                                   end.whatFailed + tail + "2, try 2)"));
}

// A connection kept between requests keeps its number; one the peer closed is followed by a
// new one, numbered next. A try the peer never took up goes again on a new connection under
// the same try's number, since it spends no retry.
TEST_F(TraceTest, NumbersConnectionsInTheOrderTheyOpened) {
  auto dropped = answer(200);
  dropped["drop"] = "before_head";
  server_.script(
      json::array({answer(200), dropped, answer(200, {{"Connection", "close"}}), answer(200)}));
  post(object);
  post(object);
  post(object);
  const auto post = "trace: POST " + std::string(object) + " ";
  EXPECT_THAT(traced(),
              ::testing::ElementsAre(post + "200 5 B N ms (HTTP/1.1, connection 1, try 1)",
                                     post + "The connection closed before any answer came 5 B N ms "
                                            "(HTTP/1.1, connection 1, try 1)",
                                     post + "200 5 B N ms (HTTP/1.1, connection 2, try 1)",
                                     post + "200 5 B N ms (HTTP/1.1, connection 3, try 1)"));
}

TEST_F(TraceTest, TellsNothingWithTheTraceOff) {
  ConnectionSettings settings;
  settings.trust.caFile = server_.caFile();
  client_.emplace(settings, nullptr, [this](const std::string& line) { lines_.push_back(line); });
  server_.script(json::array({answer(200)}));
  post(object);
  EXPECT_THAT(lines_, ::testing::IsEmpty());
}

} // namespace
} // namespace dorvs
