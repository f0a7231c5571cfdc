#pragma once

#include <curl/curl.h>
#include <string_view>

namespace dorvs {

// Which error a failed transfer is told as: SocketError for a connection that failed (wrapped
// in a TransportError before the response's head), TlsError for the handshake, and
// TransportError for anything else.
enum class ErrorKind { socket, tls, transport };

// What a try's end means for the request's next step.
enum class TryClass {
  responded, // a response to take as it stands
  passing,   // a failure, or a response, that may not happen a moment later
  // the peer took up nothing of the try, or closed its connection before any byte of the
  // response: sent again at once on a new connection, no try spent
  unprocessed,
  responseLost, // the peer closed the stream with NO_ERROR before its response was read
  lasting,      // a failure that a new try would meet again
};

// Returns whether a try of the class may be tried again, tries allowing: passing, unprocessed
// and response lost do.
bool mayPass(TryClass outcome);

// What libcurl and the transfer tell of a try that libcurl ended with a failure.
struct FailedTransfer {
  CURLcode code = CURLE_OK;
  std::string_view detail;          // libcurl's own text for this failure; may be empty
  long proxyResponse = 0;           // the proxy's status for CONNECT; 0 when none came
  long certificateVerifyResult = 0; // OpenSSL's verdict on the peer's certificate
  bool responseHeadStarted = false; // a status line of the response arrived
  bool bodyMoved = false;           // libcurl sent some of the body's bytes
  // The request's owner sends its body again itself (a resumable upload's chunk, from the
  // service's offset): a connection closed before the response is its to tell.
  bool ownerResendsBody = false;
};

// Returns the error a CURLcode is told as.
ErrorKind errorKindOf(CURLcode code);
// Returns the class of a try that libcurl ended with a failure.
TryClass classOfTransfer(const FailedTransfer& failed);
// Returns the class of a try that ended with a response of this status.
TryClass classOfStatus(int status);

// Why the transfer's own callbacks or deadlines ended a try.
enum class OwnStop {
  deadline,       // a deadline of the stall watch passed
  responseBound,  // the response's head or body passed its bound
  callbackFailed, // the body's read, or another callback, threw
  // libcurl was about to send the try again itself, after its connection died: on a kept
  // connection, or with no free resend left. It goes on a new one, or ends, as the life says.
  resendHeldBack,
};

// Returns the class of a try that the transfer itself stopped; a held-back resend of a body
// that the owner sends again itself is passing.
TryClass classOfStop(OwnStop stop, bool ownerResendsBody = false);

} // namespace dorvs
