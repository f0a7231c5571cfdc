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

// Reads the stored key from the answer, which throws for a refusal or an answer without one.
SendVerdict verdictOfAnswer(const ServiceResponse& answer, Sending sending) {
  try {
    BucketClient::keyFrom(answer);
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

// Returns the Content-Length of a HEAD's answer: the size of the object it tells of.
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
  if (end.failure || !end.answer) {
    asked.failure = end.failure
                        ? end.failure
                        : std::make_exception_ptr(std::runtime_error("The answer was lost"));
    asked.whatFailed = end.whatFailed.empty() ? whatOf(asked.failure) : end.whatFailed;
    asked.passing = true;
    return asked;
  }
  const auto& answer = *end.answer;
  if (answer.status() == 200) {
    asked.stored = StoredObject{sizeOf(answer.headers()), headerValue(answer.headers(), "etag")};
    return asked;
  }
  if (answer.status() == 400 || answer.status() == 404) {
    asked.absent = true;
    return asked;
  }
  asked.whatFailed = "HTTP " + std::to_string(answer.status());
  asked.passing = isPassingStatus(answer.status());
  asked.retryAfter = headerValue(answer.headers(), "retry-after");
  return asked;
}

SendVerdict classifySend(const SendEnd& end, Sending sending) {
  if (end.failure) {
    return verdictOfFailure(end.failure, sending);
  }
  if (end.found) {
    return {SendClass::duplicate, {}, {}};
  }
  if (!end.answer) {
    return {
        SendClass::failed, {}, std::make_exception_ptr(std::runtime_error("The answer was lost"))};
  }
  return verdictOfAnswer(*end.answer, sending);
}

bool saysObjectExists(const ServiceResponse& answer) {
  return answer.status() == 409 &&
         uploadConflictOf(bodyText(answer)) == UploadConflict::objectExists;
}

PatchClass classifyPatchAnswer(const ServiceResponse& answer, std::uint64_t tryStart,
                               std::uint64_t size) {
  const auto told = uploadOffsetOf(answer.headers());
  if (answer.status() == 204 && told && *told > tryStart && *told <= size) {
    return PatchClass::moved;
  }
  if (saysObjectExists(answer)) {
    return PatchClass::objectExists;
  }
  if (answer.status() == 404) {
    return PatchClass::uploadGone;
  }
  // A conflict of offsets, or a 204 whose offset moved nothing, is a try to make again.
  if (answer.status() == 409 || answer.status() == 204 ||
      classifyAnswer(answer) == AnswerClass::passing) {
    return PatchClass::passing;
  }
  return PatchClass::refused;
}

} // namespace dorvs
