/*
 * Settles which bundle of certificate authorities verifies the peer. A file or folder already set
 * wins, then libcurl's own bundle if it can be read, then the first readable system place. Only
 * when all of these fail are the places recorded for the failure message. The shorter
 * addSystemBundle passes the real places to the longer one.
 */
#include "http/trust_store.hpp"

#include "http/curl_handles.hpp"

#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace dorvs {

std::vector<std::string> systemBundlePlaces() {
  return {
      "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Alpine
      "/etc/pki/tls/certs/ca-bundle.crt",                  // RHEL, Fedora
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // RHEL, Fedora
      "/etc/ssl/ca-bundle.pem",                            // openSUSE
      "/etc/ssl/cert.pem",                                 // others
  };
}

std::optional<std::string> libraryBundle() {
#if defined(DORVS_PORTABLE)
  // The portable build's libcurl is built without a bundle of its own.
  return std::nullopt;
#elif LIBCURL_VERSION_NUM >= 0x075400
  const CurlEasy easy(curl_easy_init());
  char* path = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) != CURLE_OK ||
      path == nullptr || *path == '\0') {
    return std::nullopt;
  }
  return std::string(path);
#else
  return std::nullopt;
#endif
}

std::optional<std::string> firstReadableFile(const std::vector<std::string>& places) {
  for (const auto& place : places) {
    std::error_code error;
    // Opening the file also tests the permission to read it, which its type does not show. The
    // error code keeps an unreachable path from throwing, so the search goes on.
    if (std::filesystem::is_regular_file(place, error) && std::ifstream(place).is_open()) {
      return place;
    }
  }
  return std::nullopt;
}

void addSystemBundle(ConnectionSettings& connection, const std::optional<std::string>& library,
                     const std::vector<std::string>& places) {
  auto& trust = connection.trust;
  if (trust.caFile || trust.caDirectory || (library && firstReadableFile({*library}))) {
    return;
  }
  trust.caFile = firstReadableFile(places);
  if (trust.caFile) {
    return;
  }
  if (library) {
    connection.bundlesSought.push_back(*library);
  }
  for (const auto& place : places) {
    // The library's path may be among the places and is already recorded. An absent library equals
    // no place.
    if (place != library) {
      connection.bundlesSought.push_back(place);
    }
  }
}

void addSystemBundle(ConnectionSettings& connection) {
  addSystemBundle(connection, libraryBundle(), systemBundlePlaces());
}

} // namespace dorvs
