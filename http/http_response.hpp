#pragma once

#include <map>
#include <string>

namespace dorvs {

// Header names in lower case; repeated headers joined by "," (Content-Type: the last one).
using Headers = std::map<std::string, std::string>;

// One response as it came over the wire, read whole: what it means is for the caller to say.
struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

} // namespace dorvs
