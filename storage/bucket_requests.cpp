/*
 * Turns the end of a request, or its response, into the value the publication decides by: a
 * verdict on a send, what is known of one object, a page of a listing, or the class of a PATCH.
 * The public functions at the end hand over to the helpers above them. Reading a response may
 * throw, and the helpers for sends and listings catch that, so a refusal or a malformed body comes
 * back inside the result. Nothing is sent from here: a next page or a new try is described in the
 * result and left to the caller.
 */
#include "storage/bucket_requests.hpp"

#include "common/format_error.hpp"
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

// The error word "Duplicate" makes a duplicate of a create, but a replace keeps it as a plain
// refusal with its message. The word may be absent, so it is tested before it is read.
SendVerdict verdictOfRefusal(const StorageError& refusal, Sending sending) {
  if (sending == Sending::create && refusal.error() && *refusal.error() == duplicateError) {
    return {SendClass::duplicate, {}, {}};
  }
  return {SendClass::refused, refusal.message(), {}};
}

// Reads the stored key from the response, which throws for a refusal or a response without one.
SendVerdict verdictOfResponse(const ServiceResponse& response, Sending sending) {
  try {
    // The key itself is not used: the call is made for its throw, and returning at all means the
    // file is stored.
    BucketClient::keyFrom(response);
    return {SendClass::stored, {}, {}};
  } catch (const StorageError& refusal) {
    return verdictOfRefusal(refusal, sending);
  } catch (...) {
    return {SendClass::failed, {}, std::current_exception()};
  }
}

// Rethrows the failure to sort it by type. A StorageError, such as a redirect away from the
// service, is a refusal of this file, while anything else becomes failed, which ends the run.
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

// The most entries a page of the older listing holds: a page with fewer is the last.
constexpr std::uint64_t olderListingPage = 1000;

// What a listed object's metadata tells, as a HEAD of it would: its size and its ETag.
StoredObject storedOfMetadata(const JsonValue& metadata) {
  StoredObject stored;
  if (!metadata.is_object()) {
    return stored;
  }
  // A size that is negative, fractional or a string is left absent rather than converted, and the
  // object is still listed.
  if (const auto size = metadata.find("size");
      size != metadata.end() && size->is_number_unsigned()) {
    stored.size = size->get<std::uint64_t>();
  }
  if (const auto etag = metadata.find("eTag"); etag != metadata.end() && etag->is_string()) {
    stored.etag = etag->get<std::string>();
  }
  return stored;
}

// Reads a page of list-v2: {"hasNext": …, "nextCursor": …, "objects": [{"name": …}, …]}.
Listed pageByCursor(const JsonValue& body, const ListingAsk& ask) {
  const auto objects = body.find("objects");
  const auto hasNext = body.find("hasNext");
  if (!body.is_object() || objects == body.end() || !objects->is_array() || hasNext == body.end() ||
      !hasNext->is_boolean()) {
    throw FormatError("The listing is not a page of objects");
  }
  Listed listed;
  for (const auto& object : *objects) {
    const auto name = object.find("name");
    if (!object.is_object() || name == object.end() || !name->is_string()) {
      throw FormatError("The listing holds an object without a name");
    }
    const auto metadata = object.find("metadata");
    listed.objects.push_back({name->get<std::string>(), metadata == object.end()
                                                            ? StoredObject{}
                                                            : storedOfMetadata(*metadata)});
  }
  if (hasNext->get<bool>()) {
    const auto cursor = body.find("nextCursor");
    // An empty cursor stands for the first page, so following one would start the listing over.
    if (cursor == body.end() || !cursor->is_string() || cursor->get<std::string>().empty()) {
      throw FormatError("The listing has a next page and no cursor to it");
    }
    // Asking again with the cursor just used would fetch this same page without end.
    if (cursor->get<std::string>() == ask.cursor) {
      throw FormatError("The listing's next page is the page it answered");
    }
    listed.next = ListingAsk{ListingKind::byCursor, ask.folder, cursor->get<std::string>(), 0};
  }
  return listed;
}

// Reads a page of the older listing: [{"name": "f.txt", "id": …, "metadata": {…}}, …], names
// within the folder, a sub-folder with a null id.
Listed pageByOffset(const JsonValue& body, const ListingAsk& ask) {
  if (!body.is_array()) {
    throw FormatError("The listing is not an array of entries");
  }
  Listed listed;
  for (const auto& entry : body) {
    const auto name = entry.find("name");
    if (!entry.is_object() || name == entry.end() || !name->is_string()) {
      throw FormatError("The listing holds an entry without a name");
    }
    const auto id = entry.find("id");
    if (id == entry.end() || id->is_null()) {
      continue; // a folder
    }
    const auto metadata = entry.find("metadata");
    // Entries are named within their folder, so "f.txt" in "a/b/" becomes "a/b/f.txt", a whole
    // name like those pageByCursor reads.
    listed.objects.push_back(
        {ask.folder + name->get<std::string>(),
         metadata == entry.end() ? StoredObject{} : storedOfMetadata(*metadata)});
  }
  // The offset counts entries, so the folders skipped above count too: at offset 2000, a page of
  // 1000 entries with 40 folders lists 960 objects and goes on at 3000. A page of 999 ends the
  // listing.
  if (body.size() >= olderListingPage) {
    listed.next = ListingAsk{ListingKind::byOffset, ask.folder, {}, ask.offset + body.size()};
  }
  return listed;
}

// Returns whether a refused list-v2 says the project does not offer it: a 400 of its own,
// not one that carries another status (a bad key's "403", a "503" after its tries).
bool saysNotAvailable(const ServiceResponse& response) {
  if (response.status() != 400) {
    return false;
  }
  try {
    const auto refusal = storageErrorFrom(response);
    return refusal.statusCode() == "400" &&
           refusal.message().find("is not available for your tenant") != std::string::npos;
  } catch (...) {
    // A response that cannot be read as a refusal does not prove the listing is unavailable;
    // listedFrom then reads it like any other.
    return false;
  }
}

Listed failedListing(std::exception_ptr failure, std::string whatFailed) {
  Listed listed;
  // The text is taken before failure is moved away below, since whatOf has to rethrow it.
  listed.whatFailed = whatFailed.empty() ? whatOf(failure) : std::move(whatFailed);
  listed.failure = std::move(failure);
  return listed;
}

Listed listedFrom(const SendEnd& end, const ListingAsk& ask) {
  if (end.failure) {
    return failedListing(end.failure, end.whatFailed);
  }
  if (!end.response) {
    return failedListing(std::make_exception_ptr(std::runtime_error("The answer was lost")),
                         end.whatFailed);
  }
  const auto& response = *end.response;
  // Comes before the general reading below, so that this refusal ends as notAvailable, which sends
  // the caller to byOffset, and not as a failure. The older listing has no such fallback.
  if (ask.kind == ListingKind::byCursor && saysNotAvailable(response)) {
    Listed listed;
    listed.notAvailable = true;
    return listed;
  }
  try {
    const auto body = handleResponse(response);
    return ask.kind == ListingKind::byCursor ? pageByCursor(body, ask) : pageByOffset(body, ask);
  } catch (...) {
    // A refusal with an empty body has no words of its own: its status names it.
    const auto failure = std::current_exception();
    const auto what = whatOf(failure);
    return failedListing(failure,
                         what.empty() ? "HTTP " + std::to_string(response.status()) : what);
  }
}

Asked askedFrom(const SendEnd& end) {
  Asked asked;
  // Without a response the object is neither stored nor absent, and the end counts as passing
  // whatever the failure was.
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

} // namespace

Listed listedOf(const SendEnd& end, const ListingAsk& ask) {
  auto listed = listedFrom(end, ask);
  listed.requestsSent = end.requestsSent;
  return listed;
}

Asked askedOf(const SendEnd& end) {
  auto asked = askedFrom(end);
  asked.requestsSent = end.requestsSent;
  if (end.response) {
    asked.status = end.response->status();
  }
  return asked;
}

// The order matters: a failure outranks the rest, and found is looked at before the response,
// because a POST whose response was lost may have none and would otherwise end the run as failed.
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
  // The status is tested first, so the body is read for a 409 alone; a 409 about offsets gives
  // false.
  return response.status() == 409 &&
         uploadConflictOf(bodyText(response)) == UploadConflict::objectExists;
}

PatchClass classifyPatchResponse(const ServiceResponse& response, std::uint64_t tryStart,
                                 std::uint64_t size) {
  const auto told = uploadOffsetOf(response.headers());
  // The offset must lie past the start of the try and within the file: with a start of 100 and a
  // size of 300, 101 to 300 is moved, while 100 or 301 falls through to passing.
  if (response.status() == 204 && told && *told > tryStart && *told <= size) {
    return PatchClass::moved;
  }
  // Has to come before the general 409 test below, which would have the try repeated although the
  // object exists.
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
