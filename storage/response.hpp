#pragma once

#include "http/http_response.hpp"
#include "storage/errors.hpp"
#include "storage/json.hpp"

#include <string>

namespace dorvs {

// One response of the service, read whole.
class ServiceResponse {
public:
  // Throws std::invalid_argument "Invalid status code {status}." for a status below 100.
  ServiceResponse(int status, Headers headers, std::string body);
  // Takes a response as the transport read it; throws as above.
  explicit ServiceResponse(HttpResponse response);

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

private:
  int status_;
  Headers headers_;
  std::string body_;
};

// Returns the decoded JSON body of a 2xx response; throws the StorageError of any other.
JsonValue handleResponse(const ServiceResponse& response);

// Builds the StorageError for a response outside 200 to 299.
StorageError storageErrorFrom(const ServiceResponse& response);

// Fills a StorageError from a decoded error object and the response's status in digits.
StorageError storageErrorFromJson(const JsonValue& object, const std::string& statusText);

// Decodes the body in the charset its Content-Type names (Latin-1 by default).
std::string bodyText(const ServiceResponse& response);

// What a response says of its request.
enum class ResponseClass {
  success, // a status from 200 to 299
  passing, // the service may take the request a moment later: a status of 408, 429, 500,
           // 502, 503 or 504, or a 400 whose JSON "statusCode" is one of them
  refused, // any other: the service's refusal
};

// Returns the class of a response.
ResponseClass classifyResponse(const ServiceResponse& response);

} // namespace dorvs
