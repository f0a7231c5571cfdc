#pragma once

#include <curl/curl.h>
#include <string_view>

namespace dorvs {

// Which error a failed transfer is told as: SocketError for a connection that failed (wrapped
// in a TransportError before the answer's head), TlsError for the handshake, and
// TransportError for anything else.
enum class ErrorKind { socket, tls, transport };

// What a try's end means for the request's next step.
enum class TryClass {
  answered,    // an answer to take as it stands
  passing,     // a failure, or an answer, that may not happen a moment later
  unprocessed, // the peer took up nothing of the try: sent again at once, no try spent
  answerLost,  // the peer closed the stream with NO_ERROR before its answer was read
  lasting,     // a failure that a new try would meet again
};

// Returns whether a try of the class may be tried again, tries allowing: passing, unprocessed
// and answer lost do.
bool mayPass(TryClass outcome);

// What libcurl and the transfer tell of a try that libcurl ended with a failure.
struct FailedTransfer {
  CURLcode code = CURLE_OK;
  std::string_view detail;          // libcurl's own text for this failure; may be empty
  long proxyAnswer = 0;             // the proxy's status for CONNECT; 0 when none came
  long certificateVerifyResult = 0; // OpenSSL's verdict on the peer's certificate
  bool answerHeadStarted = false;   // a status line of the answer arrived
  bool bodyMoved = false;           // libcurl sent some of the body's bytes
};

// Returns the error a CURLcode is told as.
ErrorKind errorKindOf(CURLcode code);
// Returns the class of a try that libcurl ended with a failure.
TryClass classOfTransfer(const FailedTransfer& failed);
// Returns the class of a try that ended with an answer of this status.
TryClass classOfStatus(int status);

// Why the transfer's own callbacks or deadlines ended a try.
enum class OwnStop {
  deadline,       // a deadline of the stall watch passed
  answerBound,    // the answer's head or body passed its bound
  callbackFailed, // the body's read, or another callback, threw
};

// Returns the class of a try that the transfer itself stopped.
TryClass classOfStop(OwnStop stop);

} // namespace dorvs
