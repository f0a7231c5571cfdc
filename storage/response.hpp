#pragma once

#include "storage/errors.hpp"
#include "storage/json.hpp"

#include <map>
#include <string>
#include <string_view>

namespace dorvs {

// Header names in lower case; repeated headers joined by "," (Content-Type: the last one).
using Headers = std::map<std::string, std::string>;

// One answer of the service, read whole.
class ServiceResponse {
public:
  // Throws std::invalid_argument "Invalid status code {status}." for a status below 100.
  ServiceResponse(int status, Headers headers, std::string body);

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

private:
  int status_;
  Headers headers_;
  std::string body_;
};

// Returns the decoded JSON body of a 2xx answer; throws the StorageError of any other.
JsonValue handleResponse(const ServiceResponse& response);

// Builds the StorageError for an answer outside 200 to 299.
StorageError storageErrorFrom(const ServiceResponse& response);

// Fills a StorageError from a decoded error object and the answer's status in digits.
StorageError storageErrorFromJson(const JsonValue& object, const std::string& statusText);

// Decodes the body in the charset its Content-Type names (Latin-1 by default).
std::string bodyText(const ServiceResponse& response);

} // namespace dorvs
