/*
 * Turns a failed libcurl transfer into one of three exceptions. throwTransferFailure sorts the
 * code in a fixed order: TLS failures first, then whatever is not a socket failure, and for socket
 * failures alone the stage decides. messageOf supplies the text in each case.
 */
#include "storage/transfer_failure.hpp"

#include "storage/errors.hpp"

namespace dorvs {
namespace {

bool isTlsFailure(CURLcode code) {
  switch (code) {
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_SHUTDOWN_FAILED:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_SSL_ENGINE_SETFAILED:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_USE_SSL_FAILED:
    return true;
  default:
    return false;
  }
}

// Failures of the connection itself, as opposed to what travelled over it.
bool isSocketFailure(CURLcode code) {
  switch (code) {
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_SEND_FAIL_REWIND:
    return true;
  default:
    return false;
  }
}

std::string messageOf(CURLcode code, const std::string& detail) {
  // Comes before detail, so this code gives the same message whatever detail holds.
  if (code == CURLE_SEND_FAIL_REWIND) {
    return "Connection lost while the request was sent; it is not sent again";
  }
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

} // namespace

void throwTransferFailure(CURLcode code, const std::string& detail, TransferStage stage,
                          const std::string& url) {
  const auto message = messageOf(code, detail);
  if (isTlsFailure(code)) {
    throw TlsError(message);
  }
  if (!isSocketFailure(code)) {
    throw TransportError(message, url);
  }
  // With the head already in, the SocketError goes out bare; before that it is wrapped in a
  // TransportError that also carries the URL. CURLE_RECV_ERROR can thus end either way, by stage.
  if (stage == TransferStage::readingBody) {
    throw SocketError(message);
  }
  throw TransportError(SocketError(message), url);
}

} // namespace dorvs
