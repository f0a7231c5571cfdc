#pragma once

#include "http/http_response.hpp"

#include <string_view>

namespace dorvs {

// Returns the status of an HTTP status line ("HTTP/1.1 200 OK" gives 200); 0 without one.
int statusOfLine(std::string_view line);

// Returns whether a header line is the empty line that ends a head.
bool isHeadEnd(std::string_view line);

// Records one header field line: the name in lower case, the value without surrounding
// white space; repeated fields are joined by ",", except Content-Type, of which the last
// one counts.
void addHeader(Headers& headers, std::string_view line);

} // namespace dorvs
