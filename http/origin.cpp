/*
 * Cuts a URL into scheme, host and port with libcurl's own parser, and writes them as text for
 * messages.
 */
#include "http/origin.hpp"

#include "common/ascii.hpp"
#include "http/curl_handles.hpp"

namespace dorvs {
namespace {

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText owned(text);
  return std::string(owned.get());
}

} // namespace

std::optional<Origin> originOf(const std::string& url) {
  CurlUrl parsed(curl_url());
  // With no flags, libcurl refuses a URL without a scheme instead of guessing one, so "host/path"
  // has no origin.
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

std::string originText(const std::optional<Origin>& origin) {
  if (!origin) {
    return "the service";
  }
  return origin->scheme + "://" + origin->host + ":" + origin->port;
}

std::string originText(const std::string& url) {
  return originText(originOf(url));
}

} // namespace dorvs
