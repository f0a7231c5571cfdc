#pragma once

#include <curl/curl.h>
#include <string>

namespace dorvs {

// Where in the exchange a transfer failed.
enum class TransferStage { beforeHead, readingBody };

// Throws the error a failed libcurl transfer stands for: TlsError for the handshake,
// TransportError before the answer's head or for a protocol fault, and SocketError for a
// connection lost while the body is read.
[[noreturn]] void throwTransferFailure(CURLcode code, const std::string& detail,
                                       TransferStage stage, const std::string& url);

} // namespace dorvs
