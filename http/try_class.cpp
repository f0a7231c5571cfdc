#include "http/try_class.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace dorvs {
namespace {

// How a row's class is read: as it stands, or refined by what the try tells.
enum class Refined {
  no,
  byCertificate, // passing only when the peer's certificate was not what failed
  byStream,      // an HTTP/2 stream: unprocessed, response lost or passing (RFC 9113, 8.1, 8.7)
  byOwner,       // unprocessed, unless the request's owner sends its body again itself
};

struct CodeRow {
  CURLcode code;
  ErrorKind kind;
  TryClass outcome;
  Refined refined;
};

// Every CURLcode that is not told as a TransportError or that may pass. A code missing here
// is a lasting TransportError.
constexpr std::array codeRows = {
    // The connection itself failed: the name did not resolve, the connection was refused,
    // reset or closed before the whole response came, or connecting passed its deadline.
    // Closed before any byte of the response, the request is sent once more on a new
    // connection: libcurl's own resend after a kept connection died (which the body refuses,
    // so that it ends the try) and an empty reply alike, whether the connection was kept. A
    // resumable upload's chunk is the upload's to send again, from the service's offset.
    CodeRow{CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_COULDNT_RESOLVE_HOST, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_COULDNT_CONNECT, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_SEND_ERROR, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_RECV_ERROR, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_GOT_NOTHING, ErrorKind::socket, TryClass::unprocessed, Refined::byOwner},
    CodeRow{CURLE_PARTIAL_FILE, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_OPERATION_TIMEDOUT, ErrorKind::socket, TryClass::passing, Refined::no},
    CodeRow{CURLE_SEND_FAIL_REWIND, ErrorKind::socket, TryClass::unprocessed, Refined::byOwner},
    // An HTTP/2 stream failed, or could not be opened.
    CodeRow{CURLE_HTTP2, ErrorKind::transport, TryClass::passing, Refined::byStream},
    CodeRow{CURLE_HTTP2_STREAM, ErrorKind::transport, TryClass::passing, Refined::byStream},
    // The handshake: one that failed on the certificate fails again.
    CodeRow{CURLE_SSL_CONNECT_ERROR, ErrorKind::tls, TryClass::passing, Refined::byCertificate},
    CodeRow{CURLE_PEER_FAILED_VERIFICATION, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_CERTPROBLEM, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_CIPHER, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_CACERT_BADFILE, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_CRL_BADFILE, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_ISSUER_ERROR, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_PINNEDPUBKEYNOTMATCH, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_INVALIDCERTSTATUS, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_SHUTDOWN_FAILED, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_ENGINE_NOTFOUND, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_ENGINE_SETFAILED, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_SSL_ENGINE_INITFAILED, ErrorKind::tls, TryClass::lasting, Refined::no},
    CodeRow{CURLE_USE_SSL_FAILED, ErrorKind::tls, TryClass::lasting, Refined::no},
};

constexpr CodeRow otherCode{CURLE_OK, ErrorKind::transport, TryClass::lasting, Refined::no};

struct StatusRow {
  int status;
  TryClass outcome;
};

// The statuses that say the server may take the request a moment later; any other is an
// response as it stands.
constexpr std::array statusRows = {
    StatusRow{408, TryClass::passing}, StatusRow{429, TryClass::passing},
    StatusRow{500, TryClass::passing}, StatusRow{502, TryClass::passing},
    StatusRow{503, TryClass::passing}, StatusRow{504, TryClass::passing},
};

const CodeRow& rowOf(CURLcode code) {
  const auto row = std::find_if(codeRows.begin(), codeRows.end(),
                                [code](const CodeRow& each) { return each.code == code; });
  return row == codeRows.end() ? otherCode : *row;
}

// Returns whether libcurl tells of a stream that the peer closed with NO_ERROR before the
// transfer's end: while the body was still going out (CURLE_HTTP2_STREAM, and no text of its
// own, the close handled already), or before the response's head. Any other code of a reset
// is in its text ("... was not closed cleanly: INTERNAL_ERROR (err 2)").
bool isResetWithNoError(const FailedTransfer& failed) {
  return failed.code == CURLE_HTTP2_STREAM &&
         (failed.detail.empty() || failed.detail.find("was closed cleanly") != std::string::npos);
}

// A stream reset or refused before any byte of its body or its response moved was not
// processed; a reset with NO_ERROR may follow a whole response. libcurl tells a stream that it
// could not open, the session going away after GOAWAY, by CURLE_HTTP2 and no text of its
// own, though it counts a small body that would have gone out with the head as sent.
TryClass classOfStream(const FailedTransfer& failed) {
  if (isResetWithNoError(failed)) {
    return TryClass::responseLost;
  }
  const bool neverOpened = failed.code == CURLE_HTTP2 && failed.detail.empty();
  if (!failed.responseHeadStarted && (!failed.bodyMoved || neverOpened)) {
    return TryClass::unprocessed;
  }
  return TryClass::passing;
}

} // namespace

bool mayPass(TryClass outcome) {
  return outcome == TryClass::passing || outcome == TryClass::unprocessed ||
         outcome == TryClass::responseLost;
}

ErrorKind errorKindOf(CURLcode code) {
  return rowOf(code).kind;
}

TryClass classOfStatus(int status) {
  const auto row = std::find_if(statusRows.begin(), statusRows.end(),
                                [status](const StatusRow& each) { return each.status == status; });
  return row == statusRows.end() ? TryClass::responded : row->outcome;
}

TryClass classOfTransfer(const FailedTransfer& failed) {
  const auto& row = rowOf(failed.code);
  if (row.refined == Refined::byStream) {
    return classOfStream(failed);
  }
  if (row.refined == Refined::byOwner) {
    return failed.ownerResendsBody ? TryClass::passing : row.outcome;
  }
  // A proxy's refusal of the tunnel passes as its status would (502, 503 and 504 do);
  // refused credentials (407) are never offered again.
  if (failed.proxyResponse != 0 && (failed.proxyResponse < 200 || failed.proxyResponse > 299)) {
    return classOfStatus(static_cast<int>(failed.proxyResponse)) == TryClass::passing
               ? TryClass::passing
               : TryClass::lasting;
  }
  if (row.refined == Refined::byCertificate && failed.certificateVerifyResult != 0) {
    return TryClass::lasting;
  }
  return row.outcome;
}

TryClass classOfStop(OwnStop stop, bool ownerResendsBody) {
  switch (stop) {
  case OwnStop::deadline: // a stall may not happen on the next try
    return TryClass::passing;
  case OwnStop::resendHeldBack:
    return ownerResendsBody ? TryClass::passing : TryClass::unprocessed;
  case OwnStop::responseBound: // a bound passed or a body that failed would
  case OwnStop::callbackFailed:
    break;
  }
  return TryClass::lasting;
}

} // namespace dorvs
