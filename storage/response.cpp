#include "storage/response.hpp"

#include "common/format_error.hpp"
#include "common/whole_number.hpp"
#include "http/retry.hpp"
#include "storage/text_encoding.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dorvs {

namespace {

// Reads a member that must be a text; a missing member or null counts as absent.
std::optional<std::string> optionalTextMember(const JsonValue& object, const std::string& name) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) {
    return std::nullopt;
  }
  if (!member->is_string()) {
    throw TypeMismatchError("Expected the member \"" + name +
                            "\" of the error body to be a text or null, got " + kindOf(*member) +
                            ".");
  }
  return member->get<std::string>();
}

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

} // namespace

ServiceResponse::ServiceResponse(int status, Headers headers, std::string body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {
  if (status < 100) {
    throw std::invalid_argument("Invalid status code " + std::to_string(status) + ".");
  }
}

ServiceResponse::ServiceResponse(HttpResponse response)
    : ServiceResponse(response.status, std::move(response.headers), std::move(response.body)) {}

JsonValue handleResponse(const ServiceResponse& response) {
  if (isSuccess(response.status())) {
    return parseJson(bodyText(response));
  }
  throw storageErrorFrom(response);
}

// An error body that is not JSON, or not readable at all, is tried a second time as
// plain text: the text becomes the message, and a failure to read it is passed on.
StorageError storageErrorFrom(const ServiceResponse& response) {
  const std::string statusText = std::to_string(response.status());
  try {
    return storageErrorFromJson(parseJson(bodyText(response)), statusText);
  } catch (const FormatError&) {
    // Falls through to reading the body as plain text.
  }
  return StorageError(bodyText(response), std::nullopt, statusText);
}

StorageError storageErrorFromJson(const JsonValue& object, const std::string& statusText) {
  if (!object.is_object()) {
    throw TypeMismatchError("Expected the error body to be a JSON object, got " + kindOf(object) +
                            ".");
  }
  std::optional<std::string> message = optionalTextMember(object, "message");
  std::optional<std::string> error = optionalTextMember(object, "error");
  std::optional<std::string> statusCode = optionalTextMember(object, "statusCode");
  return StorageError(message ? std::move(*message) : textForm(object), std::move(error),
                      statusCode ? std::move(*statusCode) : statusText);
}

std::string bodyText(const ServiceResponse& response) {
  return decodeText(response.body(), textEncodingFor(response.headers()));
}

ResponseClass classifyResponse(const ServiceResponse& response) {
  if (isSuccess(response.status())) {
    return ResponseClass::success;
  }
  if (isPassingStatus(response.status())) {
    return ResponseClass::passing;
  }
  if (response.status() != 400) {
    return ResponseClass::refused;
  }
  try {
    const auto code = storageErrorFrom(response).statusCode();
    const auto status = code.size() == 3 ? wholeNumberOf(code) : std::nullopt;
    const bool passing = status && isPassingStatus(static_cast<int>(*status));
    return passing ? ResponseClass::passing : ResponseClass::refused;
  } catch (const FormatError&) {
    return ResponseClass::refused; // a body that cannot be read says nothing of a passing fault
  } catch (const TypeMismatchError&) {
    return ResponseClass::refused;
  }
}

} // namespace dorvs
