#include "storage/bucket_requests.hpp"

#include "common/whole_number.hpp"
#include "storage/bucket_client.hpp"
#include "storage/errors.hpp"
#include "storage/resumable_protocol.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

namespace dorvs {
namespace {

constexpr std::string_view duplicateError = "Duplicate";

SendVerdict verdictOfRefusal(const StorageError& refusal, Sending sending) {
  if (sending == Sending::create && refusal.error() && *refusal.error() == duplicateError) {
    return {SendClass::duplicate, {}, {}};
  }
  return {SendClass::refused, refusal.message(), {}};
}

// Reads the stored key from the response, which throws for a refusal or a response without one.
SendVerdict verdictOfResponse(const ServiceResponse& response, Sending sending) {
  try {
    BucketClient::keyFrom(response);
    return {SendClass::stored, {}, {}};
  } catch (const StorageError& refusal) {
    return verdictOfRefusal(refusal, sending);
  } catch (...) {
    return {SendClass::failed, {}, std::current_exception()};
  }
}

SendVerdict verdictOfFailure(const std::exception_ptr& failure, Sending sending) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageError& refusal) {
    return verdictOfRefusal(refusal, sending);
  } catch (...) {
    return {SendClass::failed, {}, std::current_exception()};
  }
}

// Returns the value of a header, by its lower-case name.
std::optional<std::string> headerValue(const Headers& headers, const std::string& name) {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Returns the Content-Length of a HEAD's response: the size of the object it tells of.
std::optional<std::uint64_t> sizeOf(const Headers& headers) {
  const auto text = headerValue(headers, "content-length");
  if (!text) {
    return std::nullopt;
  }
  return wholeNumberOf(*text, std::numeric_limits<std::uint64_t>::max(), 19);
}

std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

} // namespace

Asked askedOf(const SendEnd& end) {
  Asked asked;
  if (end.failure || !end.response) {
    asked.failure = end.failure
                        ? end.failure
                        : std::make_exception_ptr(std::runtime_error("The answer was lost"));
    asked.whatFailed = end.whatFailed.empty() ? whatOf(asked.failure) : end.whatFailed;
    asked.passing = true;
    return asked;
  }
  const auto& response = *end.response;
  if (response.status() == 200) {
    asked.stored =
        StoredObject{sizeOf(response.headers()), headerValue(response.headers(), "etag")};
    return asked;
  }
  if (response.status() == 400 || response.status() == 404) {
    asked.absent = true;
    return asked;
  }
  asked.whatFailed = "HTTP " + std::to_string(response.status());
  asked.passing = isPassingStatus(response.status());
  asked.retryAfter = headerValue(response.headers(), "retry-after");
  return asked;
}

SendVerdict classifySend(const SendEnd& end, Sending sending) {
  if (end.failure) {
    return verdictOfFailure(end.failure, sending);
  }
  if (end.found) {
    return {SendClass::duplicate, {}, {}};
  }
  if (!end.response) {
    return {
        SendClass::failed, {}, std::make_exception_ptr(std::runtime_error("The answer was lost"))};
  }
  return verdictOfResponse(*end.response, sending);
}

bool saysObjectExists(const ServiceResponse& response) {
  return response.status() == 409 &&
         uploadConflictOf(bodyText(response)) == UploadConflict::objectExists;
}

PatchClass classifyPatchResponse(const ServiceResponse& response, std::uint64_t tryStart,
                                 std::uint64_t size) {
  const auto told = uploadOffsetOf(response.headers());
  if (response.status() == 204 && told && *told > tryStart && *told <= size) {
    return PatchClass::moved;
  }
  if (saysObjectExists(response)) {
    return PatchClass::objectExists;
  }
  if (response.status() == 404) {
    return PatchClass::uploadGone;
  }
  // A conflict of offsets, or a 204 whose offset moved nothing, is a try to make again.
  if (response.status() == 409 || response.status() == 204 ||
      classifyResponse(response) == ResponseClass::passing) {
    return PatchClass::passing;
  }
  return PatchClass::refused;
}

} // namespace dorvs
