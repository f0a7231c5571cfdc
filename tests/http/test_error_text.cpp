#include "http/errors.hpp"
#include "http/transfer_failure.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

const std::string uri = "https://s.example.com/storage/v1/object/dorv/a.json";

// Returns the text form of the error that the failure stands for.
std::string textOf(const TransferFailure& failure) {
  try {
    throwTransferFailure(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "nothing thrown";
}

TransferFailure failedWith(CURLcode code, std::string detail,
                           TransferStage stage = TransferStage::beforeHead) {
  TransferFailure failure;
  failure.code = code;
  failure.detail = std::move(detail);
  failure.stage = stage;
  failure.url = uri;
  failure.origin = "https://s.example.com";
  return failure;
}

// A user reads these lines: they say what failed, in words, and never the names of our types,
// libcurl's words about its own callbacks, or a stream's number, which differs run by run.
TEST(ErrorTextTest, SaysWhatFailedInWordsAndTheSameWordsEveryRun) {
  const struct {
    const char* name;
    TransferFailure failure;
    std::string text;
  } cases[] = {
      {"reset before the head",
       failedWith(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer"),
       "Connection failed with Recv failure: Connection reset by peer, uri=" + uri},
      {"reset in the body",
       failedWith(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer",
                  TransferStage::readingBody),
       "Recv failure: Connection reset by peer"},
      {"closed with no answer", failedWith(CURLE_GOT_NOTHING, "Empty reply from server"),
       "Connection failed with Empty reply from server, uri=" + uri},
      {"libcurl's resend refused",
       failedWith(CURLE_SEND_FAIL_REWIND, "seek callback returned error 2"),
       "Connection failed with The connection closed before any answer came, uri=" + uri},
      {"a protocol fault", failedWith(CURLE_WEIRD_SERVER_REPLY, "Unsupported response code"),
       "Request failed: Unsupported response code, uri=" + uri},
      {"a stream reset",
       failedWith(CURLE_HTTP2_STREAM, "Stream error in the HTTP/2 framing layer: stream 3971 was "
                                      "not closed cleanly: INTERNAL_ERROR (err 2)"),
       "Request failed: The service reset the request's HTTP/2 stream (INTERNAL_ERROR), uri=" +
           uri},
      {"a stream closed before the head",
       failedWith(CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was closed cleanly, but before getting all "
                                      "response header fields, treated as error"),
       "Request failed: The service closed the request's HTTP/2 stream before its answer, uri=" +
           uri},
      {"a handshake", failedWith(CURLE_SSL_CONNECT_ERROR, "wrong version number"),
       "Secure connection failed: wrong version number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(c.failure), c.text) << c.name;
  }
}

TEST(ErrorTextTest, WritesEachErrorsOwnForm) {
  EXPECT_STREQ(SocketError("Connection refused").what(), "Connection refused");
  EXPECT_STREQ(TransportError(SocketError("Connection refused"), uri).what(),
               ("Connection failed with Connection refused, uri=" + uri).c_str());
  EXPECT_STREQ(TransportError("The answer was lost", uri).what(),
               ("Request failed: The answer was lost, uri=" + uri).c_str());
  EXPECT_STREQ(TransportError("Cannot set up the HTTP client", std::nullopt).what(),
               "Request failed: Cannot set up the HTTP client");
  EXPECT_STREQ(TlsError("bad certificate").what(), "Secure connection failed: bad certificate");
}

} // namespace
} // namespace dorvs
