#pragma once

#include <chrono>
#include <curl/curl.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

// Where in the exchange a transfer failed.
enum class TransferStage { beforeHead, readingBody };

// What is known of a failed libcurl transfer.
struct TransferFailure {
  CURLcode code = CURLE_OK;
  std::string detail; // libcurl's own text for this failure; may be empty
  TransferStage stage = TransferStage::beforeHead;
  std::string url;
  std::string scheme;
  std::string host;
  std::string origin;
  // The proxy the environment names, when requests may use one: host and port only.
  std::optional<std::string> proxyName;
  long proxyResponse = 0;           // the proxy's status for CONNECT; 0 when none came
  bool proxyCredentials = false;    // the proxy's URL held a user name to log in with
  long certificateVerifyResult = 0; // OpenSSL's verdict on the peer's certificate
  std::chrono::seconds stallLimit{0};
  // The places searched in vain for the system's bundle of certificate authorities.
  std::vector<std::string> bundlesSought;
};

// What a try is told as whose connection died before any response came, so that libcurl
// would have sent it again.
inline constexpr std::string_view connectionClosedBeforeResponse =
    "The connection closed before any answer came";

// Returns what failed, in the words a notice and an error line use: libcurl's own text where
// it says what happened, and never a number that differs from run to run.
std::string failureMessage(const TransferFailure& failure);

// Throws the error a failed libcurl transfer stands for: TlsError for the handshake,
// TransportError before the response's head or for a protocol fault, and SocketError for a
// connection lost while the body is read. Where the cause is clear enough, the error
// carries a hint of what to do next.
[[noreturn]] void throwTransferFailure(const TransferFailure& failure);

} // namespace dorvs
