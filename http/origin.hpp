#pragma once

#include <optional>
#include <string>

namespace dorvs {

// The origin of a URL: where its requests go, and all that a message needs to name.
struct Origin {
  std::string scheme; // lower case
  std::string host;   // lower case
  std::string port;   // the scheme's default when the URL names none
  bool operator==(const Origin&) const = default;
};

// Returns the origin of url, or nothing when url is not an absolute URL.
std::optional<Origin> originOf(const std::string& url);

// Returns "scheme://host:port" of the origin, or "the service" when there is none.
std::string originText(const std::optional<Origin>& origin);

// Returns the text of url's origin, as above.
std::string originText(const std::string& url);

} // namespace dorvs
