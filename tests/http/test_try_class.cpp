/*
 * Fixes the tables that sort the end of a try. A libcurl code gives the ErrorKind, while a failed
 * transfer, an HTTP status or a stop of the client's own gives the TryClass, from which mayPass
 * tells whether another try makes sense. For a transfer the code alone does not settle the class:
 * whether the body moved, whether a response head began, what a proxy answered and who resends the
 * body can each change it. The transfers are plain values built by small helpers, so nothing is
 * sent.
 */
#include "http/retry.hpp"
#include "http/try_class.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

// The kind tells where a failure arose and not whether it may pass: CURLE_SSL_CONNECT_ERROR and
// CURLE_PEER_FAILED_VERIFICATION are both tls, yet the first is passing and the second lasting in
// the table of transfers below.
TEST(TryClassTest, TellsEachCodeAsItsErrorKind) {
  const std::vector<std::pair<CURLcode, ErrorKind>> rows = {
      {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::socket},
      {CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::socket},
      {CURLE_COULDNT_CONNECT, ErrorKind::socket},
      {CURLE_SEND_ERROR, ErrorKind::socket},
      {CURLE_RECV_ERROR, ErrorKind::socket},
      {CURLE_GOT_NOTHING, ErrorKind::socket},
      {CURLE_PARTIAL_FILE, ErrorKind::socket},
      {CURLE_OPERATION_TIMEDOUT, ErrorKind::socket},
      {CURLE_SEND_FAIL_REWIND, ErrorKind::socket},
      {CURLE_SSL_CONNECT_ERROR, ErrorKind::tls},
      {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::tls},
      {CURLE_SSL_CERTPROBLEM, ErrorKind::tls},
      {CURLE_SSL_CIPHER, ErrorKind::tls},
      {CURLE_SSL_CACERT_BADFILE, ErrorKind::tls},
      {CURLE_SSL_CRL_BADFILE, ErrorKind::tls},
      {CURLE_SSL_ISSUER_ERROR, ErrorKind::tls},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ErrorKind::tls},
      {CURLE_SSL_INVALIDCERTSTATUS, ErrorKind::tls},
      {CURLE_SSL_SHUTDOWN_FAILED, ErrorKind::tls},
      {CURLE_SSL_ENGINE_NOTFOUND, ErrorKind::tls},
      {CURLE_SSL_ENGINE_SETFAILED, ErrorKind::tls},
      {CURLE_SSL_ENGINE_INITFAILED, ErrorKind::tls},
      {CURLE_USE_SSL_FAILED, ErrorKind::tls},
      {CURLE_HTTP2, ErrorKind::transport},
      {CURLE_HTTP2_STREAM, ErrorKind::transport},
      {CURLE_WEIRD_SERVER_REPLY, ErrorKind::transport},
      {CURLE_PROXY, ErrorKind::transport},
      {CURLE_OUT_OF_MEMORY, ErrorKind::transport},
  };
  for (const auto& [code, kind] : rows) {
    EXPECT_EQ(errorKindOf(code), kind) << curl_easy_strerror(code);
  }
}

// A failure with just a code and libcurl's words. The other facts keep their defaults, and the
// rows that need them add them through the helpers of the test below.
FailedTransfer failedWith(CURLcode code, std::string_view detail = {}) {
  FailedTransfer failed;
  failed.code = code;
  failed.detail = detail;
  return failed;
}

// The class decides what RequestLife does next: unprocessed may go again without spending a retry,
// passing spends one, responseLost may first ask the target, and lasting ends the request. Rows
// that share a code differ in one or two facts, which shows what tips the class.
TEST(TryClassTest, ClassifiesFailedTransfers) {
  struct Case {
    const char* name;
    FailedTransfer failed;
    TryClass outcome;
  };
  // The helpers take the transfer by value and return it changed, so they can be nested:
  // ownerResends(withBody(...)) sets both marks.
  auto withBody = [](FailedTransfer failed) {
    failed.bodyMoved = true;
    return failed;
  };
  // Once a response head has begun, the peer has taken the request up. The reset stream that is
  // unprocessed without this mark is then passing, so the resend is no longer free.
  auto withHead = [](FailedTransfer failed) {
    failed.responseHeadStarted = true;
    return failed;
  };
  // A proxy's refusal outweighs the code: CURLE_COULDNT_CONNECT is passing by itself and with 503,
  // but lasting with 407. After a 200 from the proxy, a reset is passing like any plain reset.
  auto withProxy = [](FailedTransfer failed, long status) {
    failed.proxyResponse = status;
    return failed;
  };
  // The whole body must not simply go out again when its owner resumes it. The mark therefore
  // turns CURLE_GOT_NOTHING and CURLE_SEND_FAIL_REWIND from unprocessed into passing.
  auto ownerResends = [](FailedTransfer failed) {
    failed.ownerResendsBody = true;
    return failed;
  };
  // Tells a handshake that broke off from one that failed on the certificate: the same
  // CURLE_SSL_CONNECT_ERROR is passing without a verdict and lasting with 20.
  auto withVerdict = [](FailedTransfer failed, long verdict) {
    failed.certificateVerifyResult = verdict;
    return failed;
  };
  // Both texts come with CURLE_HTTP2_STREAM, so the words have to tell them apart. With the body
  // sent, this reset is passing, while the clean close, or no words at all, means that the
  // response was lost.
  const std::string reset = "Stream error in the HTTP/2 framing layer: stream 1 was not closed "
                            "cleanly: INTERNAL_ERROR (err 2)";
  const std::string cleanClose = "HTTP/2 stream 1 was closed cleanly, but before getting all "
                                 "response header fields, treated as error";
  // The words matter for CURLE_HTTP2 too. Without any it is unprocessed even if the body moved,
  // but with "framing" it is unprocessed only as long as nothing moved.
  const std::vector<Case> cases = {
      {"refused", failedWith(CURLE_COULDNT_CONNECT), TryClass::passing},
      {"host not resolved", failedWith(CURLE_COULDNT_RESOLVE_HOST), TryClass::passing},
      {"proxy not resolved", failedWith(CURLE_COULDNT_RESOLVE_PROXY), TryClass::passing},
      {"send failed", failedWith(CURLE_SEND_ERROR), TryClass::passing},
      {"empty reply", failedWith(CURLE_GOT_NOTHING), TryClass::unprocessed},
      {"answer cut short", failedWith(CURLE_PARTIAL_FILE), TryClass::passing},
      {"lost while sending", failedWith(CURLE_SEND_FAIL_REWIND), TryClass::unprocessed},
      {"reset", failedWith(CURLE_RECV_ERROR, "Connection reset by peer"), TryClass::passing},
      {"connect timeout", failedWith(CURLE_OPERATION_TIMEDOUT), TryClass::passing},
      {"handshake", failedWith(CURLE_SSL_CONNECT_ERROR), TryClass::passing},
      {"handshake on the certificate", withVerdict(failedWith(CURLE_SSL_CONNECT_ERROR), 20),
       TryClass::lasting},
      {"not trusted", failedWith(CURLE_PEER_FAILED_VERIFICATION), TryClass::lasting},
      {"client certificate", failedWith(CURLE_SSL_CERTPROBLEM), TryClass::lasting},
      {"pinned key", failedWith(CURLE_SSL_PINNEDPUBKEYNOTMATCH), TryClass::lasting},
      {"weird reply", failedWith(CURLE_WEIRD_SERVER_REPLY), TryClass::lasting},
      {"proxy 503", withProxy(failedWith(CURLE_COULDNT_CONNECT), 503), TryClass::passing},
      {"proxy 407", withProxy(failedWith(CURLE_COULDNT_CONNECT), 407), TryClass::lasting},
      {"proxy 403", withProxy(failedWith(CURLE_PROXY), 403), TryClass::lasting},
      {"proxy 200 then reset", withProxy(failedWith(CURLE_RECV_ERROR), 200), TryClass::passing},
      // The connection closed with no byte of the response: sent once more, on a new one.
      {"empty reply", failedWith(CURLE_GOT_NOTHING, "Empty reply from server"),
       TryClass::unprocessed},
      {"empty reply, body sent", withBody(failedWith(CURLE_GOT_NOTHING)), TryClass::unprocessed},
      // libcurl's own resend after a kept connection died, refused so that it goes fresh.
      {"resend refused", withBody(failedWith(CURLE_SEND_FAIL_REWIND)), TryClass::unprocessed},
      {"reset, body sent", withBody(failedWith(CURLE_SEND_ERROR)), TryClass::passing},
      // A resumable upload's chunk: its upload resumes from the service's offset instead.
      {"empty reply, the owner resends", ownerResends(withBody(failedWith(CURLE_GOT_NOTHING))),
       TryClass::passing},
      {"resend refused, the owner resends", ownerResends(failedWith(CURLE_SEND_FAIL_REWIND)),
       TryClass::passing},
      {"partial answer", withHead(failedWith(CURLE_PARTIAL_FILE)), TryClass::passing},
      // GOAWAY: a stream that libcurl could not open, though a small body counts as sent.
      {"GOAWAY", withBody(failedWith(CURLE_HTTP2)), TryClass::unprocessed},
      {"HTTP/2 framing, nothing moved", failedWith(CURLE_HTTP2, "framing"), TryClass::unprocessed},
      {"HTTP/2 framing, body moved", withBody(failedWith(CURLE_HTTP2, "framing")),
       TryClass::passing},
      {"refused stream", failedWith(CURLE_HTTP2_STREAM, reset), TryClass::unprocessed},
      {"reset mid-body", withBody(failedWith(CURLE_HTTP2_STREAM, reset)), TryClass::passing},
      {"reset after the head", withHead(failedWith(CURLE_HTTP2_STREAM, reset)), TryClass::passing},
      {"NO_ERROR while sending", withBody(failedWith(CURLE_HTTP2_STREAM)), TryClass::responseLost},
      {"NO_ERROR before the head", withBody(failedWith(CURLE_HTTP2_STREAM, cleanClose)),
       TryClass::responseLost},
      {"NO_ERROR before anything moved", failedWith(CURLE_HTTP2_STREAM), TryClass::responseLost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classOfTransfer(c.failed), c.outcome) << c.name;
  }
}

// Walks through each status from 100 to 599, so one wrongly added to the passing set fails as
// surely as one left out. An error can still be a final answer: 404 and 501 are responded, just as
// 200 is.
TEST(TryClassTest, PassesTheStatusesOfAServerThatMayTakeTheRequestLater) {
  for (int status = 100; status < 600; ++status) {
    const bool passing = status == 408 || status == 429 || status == 500 || status == 502 ||
                         status == 503 || status == 504;
    EXPECT_EQ(classOfStatus(status), passing ? TryClass::passing : TryClass::responded) << status;
    // The two functions have to agree on each status, or a request could be classed one way and
    // judged another.
    EXPECT_EQ(isPassingStatus(status), passing) << status;
  }
}

// A lost response may pass even though the peer may have acted on the request. A response that was
// received may not, since it already settles the try.
TEST(TryClassTest, PassesOnlyTheClassesThatMayBeTriedAgainAndAStall) {
  EXPECT_TRUE(mayPass(TryClass::passing));
  EXPECT_TRUE(mayPass(TryClass::unprocessed));
  EXPECT_TRUE(mayPass(TryClass::responseLost));
  EXPECT_FALSE(mayPass(TryClass::responded));
  EXPECT_FALSE(mayPass(TryClass::lasting));
  EXPECT_EQ(classOfStop(OwnStop::deadline), TryClass::passing);
  // Running into the response bound or a failed callback is lasting, unlike the deadline, so these
  // stops are not followed by a new try.
  EXPECT_EQ(classOfStop(OwnStop::responseBound), TryClass::lasting);
  EXPECT_EQ(classOfStop(OwnStop::callbackFailed), TryClass::lasting);
  EXPECT_EQ(classOfStop(OwnStop::resendHeldBack), TryClass::unprocessed);
  // The flag does here what ownerResendsBody does for CURLE_SEND_FAIL_REWIND above: the end
  // becomes passing and gets no free resend.
  EXPECT_EQ(classOfStop(OwnStop::resendHeldBack, true), TryClass::passing);
}

} // namespace
} // namespace dorvs
