#include "http/transfer_failure.hpp"

#include "http/errors.hpp"
#include "http/stall_watch.hpp"
#include "http/try_class.hpp"

namespace dorvs {
namespace {

// OpenSSL's code for a certificate issued for another name.
constexpr long hostnameMismatch = 62;

bool mentions(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Returns the text with the number of each HTTP/2 stream it names left out: the number
// differs from run to run, and the line that names it would too.
std::string withoutStreamNumbers(std::string text) {
  constexpr std::string_view stream = "stream ";
  for (auto at = text.find(stream); at != std::string::npos; at = text.find(stream, at + 1)) {
    const auto digits = at + stream.size();
    auto end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    if (end > digits) {
      text.erase(at + stream.size() - 1, end - digits + 1); // the blank before the number too
    }
  }
  return text;
}

// Returns what libcurl tells of an HTTP/2 stream the peer ended, in the service's terms:
// "... stream 3 was not closed cleanly: INTERNAL_ERROR (err 2)" names the peer's code.
std::string streamMessage(const std::string& detail) {
  constexpr std::string_view notClean = "was not closed cleanly: ";
  if (const auto at = detail.find(notClean); at != std::string::npos) {
    const auto code = detail.substr(at + notClean.size());
    return "The service reset the request's HTTP/2 stream (" + code.substr(0, code.find(" (")) +
           ")";
  }
  if (mentions(detail, "was closed cleanly")) {
    return "The service closed the request's HTTP/2 stream before its answer";
  }
  return withoutStreamNumbers(detail);
}

} // namespace

std::string failureMessage(const TransferFailure& failure) {
  switch (failure.code) {
  case CURLE_SEND_FAIL_REWIND: // libcurl's own resend, which the body refuses
    return std::string(connectionClosedBeforeResponse);
  case CURLE_OPERATION_TIMEDOUT: // the only time limit libcurl keeps is the connect timeout
    return stallMessage(ExchangePhase::connecting, failure.origin, failure.stallLimit);
  default:
    break;
  }
  if (failure.detail.empty()) {
    return curl_easy_strerror(failure.code);
  }
  const bool stream = failure.code == CURLE_HTTP2 || failure.code == CURLE_HTTP2_STREAM;
  return stream ? streamMessage(failure.detail) : failure.detail;
}

namespace {

std::optional<std::string> proxyHint(const TransferFailure& failure) {
  if (!failure.proxyName) {
    return std::nullopt;
  }
  const auto& proxy = *failure.proxyName;
  if (failure.code == CURLE_COULDNT_RESOLVE_PROXY) {
    return "The proxy host " + proxy + " could not be found: check HTTPS_PROXY or ALL_PROXY";
  }
  if (failure.proxyResponse == 407 && failure.proxyCredentials) {
    return "The proxy " + proxy +
           " refused the credentials in its URL (407): check them in HTTPS_PROXY or ALL_PROXY";
  }
  if (failure.proxyResponse == 407) {
    return "The proxy " + proxy +
           " asks for credentials (407): give them in its URL in "
           "HTTPS_PROXY or ALL_PROXY";
  }
  if (failure.proxyResponse != 0 && (failure.proxyResponse < 200 || failure.proxyResponse > 299)) {
    return "The proxy " + proxy + " refused the tunnel to " + failure.origin + " (" +
           std::to_string(failure.proxyResponse) + "); NO_PROXY lists hosts to reach without it";
  }
  if (failure.code == CURLE_PROXY) {
    return "The proxy " + proxy + " failed to open a tunnel to " + failure.origin;
  }
  if (failure.code == CURLE_COULDNT_CONNECT) {
    return "Nothing accepted the connection at " + failure.origin + " or at the proxy " + proxy +
           ": is the proxy running, and the service behind it?";
  }
  return std::nullopt;
}

// Names the places searched for the system's bundle when none was there and verifying failed.
std::optional<std::string> missingBundleHint(const TransferFailure& failure) {
  // A certificate issued for another name is no sign of a missing bundle, so that verdict is left
  // to certificateHint.
  const bool unverified = failure.code == CURLE_SSL_CACERT_BADFILE ||
                          (failure.code == CURLE_PEER_FAILED_VERIFICATION &&
                           failure.certificateVerifyResult != hostnameMismatch);
  // addSystemBundle fills the list only when its search found nothing, so an empty list means that
  // a missing bundle is not the cause to name.
  if (!unverified || failure.bundlesSought.empty()) {
    return std::nullopt;
  }
  std::string places;
  for (const auto& place : failure.bundlesSought) {
    places += (places.empty() ? "" : ", ") + place;
  }
  return "No bundle of certificate authorities was found (tried " + places +
         "): set SSL_CERT_FILE to the file of the system's certificate authorities";
}

// The missing bundle is tried first because it shares its two codes with the cases below, and
// would be hidden by their more general advice.
std::optional<std::string> certificateHint(const TransferFailure& failure) {
  if (auto hint = missingBundleHint(failure)) {
    return hint;
  }
  // Reached with this code only when bundlesSought is empty, since missingBundleHint takes it
  // otherwise.
  if (failure.code == CURLE_SSL_CACERT_BADFILE) {
    return std::string("The certificate authorities that SSL_CERT_FILE or SSL_CERT_DIR name "
                       "cannot be read: check the path");
  }
  if (failure.code != CURLE_PEER_FAILED_VERIFICATION) {
    return std::nullopt;
  }
  // libcurl checks the name itself and says so in its text; OpenSSL has a code for it.
  if (failure.certificateVerifyResult == hostnameMismatch ||
      mentions(failure.detail, "subject name") || mentions(failure.detail, "does not match")) {
    return "The certificate of " + failure.origin + " was issued for another name: " +
           "DORVS_BASE_URL may name the host otherwise than its certificate does";
  }
  return "The certificate of " + failure.origin + " is not trusted: a private certificate " +
         "authority is trusted through SSL_CERT_FILE (a file) or SSL_CERT_DIR (a folder)";
}

// A hint of what to do next, where the cause can be told or at least guessed.
std::optional<std::string> hintFor(const TransferFailure& failure) {
  if (auto hint = proxyHint(failure)) {
    return hint;
  }
  if (auto hint = certificateHint(failure)) {
    return hint;
  }
  const bool plain = failure.scheme == "http";
  switch (failure.code) {
  case CURLE_OPERATION_TIMEDOUT: // the connect timeout, which covers the TLS handshake
    return "Is " + (failure.proxyName ? "the proxy " + *failure.proxyName : failure.origin) +
           " reachable from here, and answering? DORVS_STALL_SECONDS sets how long connecting " +
           "may take (" + std::to_string(failure.stallLimit.count()) + " s now)";
  case CURLE_COULDNT_CONNECT:
    return "Nothing accepted the connection at " + failure.origin +
           ": is the service running there?";
  case CURLE_COULDNT_RESOLVE_HOST:
    return "The host name " + failure.host +
           " could not be found: check DORVS_BASE_URL and the network";
  case CURLE_SSL_CONNECT_ERROR:
    // Plain HTTP bytes read as the header of a TLS record give a senseless version or length,
    // which OpenSSL reports in these words. A handshake that fails with another text gets no hint.
    if (mentions(failure.detail, "wrong version number") ||
        mentions(failure.detail, "packet length too long")) {
      return "The server at " + failure.origin +
             " may not speak TLS: is it a plain http port? DORVS_BASE_URL says https://";
    }
    return std::nullopt;
  case CURLE_GOT_NOTHING:
  case CURLE_WEIRD_SERVER_REPLY:
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_SEND_ERROR: // a TLS server may drop plain text before the request is out
  case CURLE_RECV_ERROR:
    // Once a head has arrived, the server has shown that it answers plain HTTP, so the guess is
    // made only before that.
    if (plain && failure.stage == TransferStage::beforeHead) {
      return "The server at " + failure.origin +
             " may speak only TLS: try https:// in DORVS_BASE_URL";
    }
    return std::nullopt;
  default:
    return std::nullopt;
  }
}

} // namespace

void throwTransferFailure(const TransferFailure& failure) {
  const auto message = failureMessage(failure);
  auto hint = hintFor(failure);
  const auto kind = errorKindOf(failure.code);
  if (kind == ErrorKind::tls) {
    throw TlsError(message, std::move(hint));
  }
  if (kind == ErrorKind::transport) {
    throw TransportError(message, failure.url, std::move(hint));
  }
  if (failure.stage == TransferStage::readingBody) {
    throw SocketError(message);
  }
  throw TransportError(SocketError(message), failure.url, std::move(hint));
}

} // namespace dorvs
