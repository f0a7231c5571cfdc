#include "storage/http_client.hpp"

#include "storage/ascii.hpp"
#include "storage/curl_handles.hpp"
#include "storage/errors.hpp"
#include "storage/transfer_failure.hpp"

#include <array>
#include <exception>
#include <optional>

namespace dorvs {
namespace {

// Large writes keep the number of TLS records and callbacks low for big files.
constexpr long uploadBufferSize = 512 * 1024;

// The answer of one exchange as libcurl hands it over, gathered by the callbacks.
struct Exchange {
  MultipartBody& body;
  Headers headers;
  std::string answer;
  int status = 0;
  bool headComplete = false;
  std::exception_ptr failure;
};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int statusOfLine(std::string_view line) {
  const auto space = line.find(' ');
  int status = 0;
  for (auto i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') {
      break;
    }
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Records one header field: repeated fields are joined by ",", except Content-Type, of
// which the last one counts.
void addHeader(Headers& headers, std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  auto name = asciiLowerCase(line.substr(0, colon));
  auto value = std::string(trimmed(line.substr(colon + 1)));
  auto [entry, inserted] = headers.try_emplace(std::move(name), value);
  if (!inserted) {
    entry->second = entry->first == "content-type" ? value : entry->second + "," + value;
  }
}

void takeHeaderLine(Exchange& exchange, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    exchange.headers.clear();
    exchange.status = statusOfLine(line);
  } else if (trimmed(line).empty()) {
    exchange.headComplete = exchange.status >= 200 || exchange.status < 100;
  } else {
    addHeader(exchange.headers, line);
  }
}

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    takeHeaderLine(exchange, std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    exchange.failure = std::current_exception();
    return 0;
  }
}

extern "C" size_t onAnswerBytes(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    exchange.answer.append(data, size * count);
    return size * count;
  } catch (...) {
    exchange.failure = std::current_exception();
    return 0;
  }
}

extern "C" size_t onRequestBytes(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<Exchange*>(user)->body.read(buffer, size * count);
}

void require(CURLcode code) {
  if (code != CURLE_OK) {
    throw TransportError(curl_easy_strerror(code), std::nullopt);
  }
}

CurlList headerList(const HttpRequest& request) {
  CurlList list;
  auto append = [&list](const std::string& line) {
    auto* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      throw std::bad_alloc();
    }
    list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    append(name + ": " + value);
  }
  append("content-type: " + request.body.contentType());
  // The body follows the head at once: no wait for "100 Continue", no Accept header.
  append("Expect:");
  append("Accept:");
  return list;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText owned(text);
  return std::string(owned.get());
}

std::optional<Origin> originOf(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  auto host = urlPart(parsed.get(), CURLUPART_HOST);
  auto port = urlPart(parsed.get(), CURLUPART_PORT);
  if (!scheme || !host || !port) {
    return std::nullopt;
  }
  return Origin{asciiLowerCase(*scheme), asciiLowerCase(*host), *port};
}

bool isFollowedRedirect(int status) {
  // The redirects that keep the method and the body; a 303 would turn the upload into a GET.
  return status == 301 || status == 302 || status == 307 || status == 308;
}

} // namespace

struct HttpClient::State {
  CurlEasy easy;
  std::array<char, CURL_ERROR_SIZE> errorText{};
};

HttpClient::HttpClient(TrustAnchors trust) : state_(std::make_unique<State>()) {
  state_->easy.reset(curl_easy_init());
  if (!state_->easy) {
    throw TransportError("Cannot set up the HTTP client", std::nullopt);
  }
  auto* easy = state_->easy.get();
  require(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state_->errorText.data()));
  require(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  require(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http"));
  require(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  require(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  require(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  require(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  require(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  require(curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize));
  require(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  require(curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRequestBytes));
  require(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
  require(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onAnswerBytes));
  if (trust.caFile) {
    require(curl_easy_setopt(easy, CURLOPT_CAINFO, trust.caFile->c_str()));
  }
  if (trust.caDirectory) {
    require(curl_easy_setopt(easy, CURLOPT_CAPATH, trust.caDirectory->c_str()));
  }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

namespace {

// Sends the request once to url and reads the whole answer.
Exchange exchangeOnce(CURL* easy, std::array<char, CURL_ERROR_SIZE>& errorText,
                      HttpRequest& request, const std::string& url) {
  Exchange exchange{request.body, {}, {}, 0, false, nullptr};
  const auto headers = headerList(request);
  errorText[0] = '\0';
  require(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  require(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
  require(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.contentLength())));
  require(curl_easy_setopt(easy, CURLOPT_READDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange));
  require(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange));
  const auto code = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (exchange.failure) {
    std::rethrow_exception(exchange.failure);
  }
  if (code != CURLE_OK) {
    const auto stage =
        exchange.headComplete ? TransferStage::readingBody : TransferStage::beforeHead;
    throwTransferFailure(code, errorText.data(), stage, url);
  }
  return exchange;
}

std::optional<std::string> redirectTarget(CURL* easy, int status) {
  char* location = nullptr;
  if (!isFollowedRedirect(status) ||
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return std::nullopt;
  }
  return std::string(location);
}

} // namespace

ServiceResponse HttpClient::send(HttpRequest& request) {
  const auto origin = originOf(request.url);
  auto url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto exchange = exchangeOnce(state_->easy.get(), state_->errorText, request, url);
    long status = 0;
    curl_easy_getinfo(state_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    auto target = redirectTarget(state_->easy.get(), static_cast<int>(status));
    // Credentials go nowhere but the configured origin: a redirect elsewhere is the answer.
    if (!target || !origin || originOf(*target) != origin) {
      return ServiceResponse(static_cast<int>(status), std::move(exchange.headers),
                             std::move(exchange.answer));
    }
    if (redirects == redirectLimit) {
      throw TransportError("Maximum (" + std::to_string(redirectLimit) + ") redirects followed",
                           url);
    }
    url = std::move(*target);
    request.body.rewind();
  }
}

} // namespace dorvs
