/*
 * Builds service responses by hand and checks how they become a JSON value, a StorageError or a
 * retry class. handleResponse returns the parsed body for statuses 200 to 299 and otherwise raises
 * the error that storageErrorFrom and storageErrorFromJson describe. The body is decoded by its
 * Content-Type first and parsed after that, so a bad charset or media type shows up as a
 * FormatError, whatever the status. classifyResponse answers a separate question, whether a new
 * try could help, and gives a class even for a body it cannot read.
 */
#include "common/format_error.hpp"
#include "storage/errors.hpp"
#include "storage/response.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>

namespace dorvs {
namespace {

// Makes a JSON response by default. Passing nullopt leaves the content-type header out altogether,
// which is not the same as an empty one.
ServiceResponse response(int status, std::string body,
                         std::optional<std::string> contentType = "application/json") {
  // The length is read before the body is moved away in the return statement.
  Headers headers{{"content-length", std::to_string(body.size())}};
  if (contentType) {
    headers["content-type"] = *contentType;
  }
  return ServiceResponse(status, std::move(headers), std::move(body));
}

// Returns the StorageError that handleResponse raises for the response.
StorageError raisedBy(const ServiceResponse& response) {
  // Only a StorageError is caught. A FormatError or TypeMismatchError goes on to the test, and a
  // response that succeeds ends in the logic_error below.
  try {
    handleResponse(response);
  } catch (const StorageError& error) {
    return error;
  }
  throw std::logic_error("handleResponse raised no StorageError");
}

TEST(ResponseTest, RefusesAStatusBelow100) {
  try {
    // The constructor itself checks the status, so no response below 100 can reach handleResponse;
    // 99 and 100 below are the two sides of that bound.
    response(42, "{}");
    ADD_FAILURE() << "no invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid status code 42.");
  }
  EXPECT_THROW(response(99, "{}"), std::invalid_argument);
  EXPECT_NO_THROW(response(100, "{}"));
}

TEST(ResponseTest, StatusesFrom200To299Succeed) {
  for (const int status : {200, 201, 299}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(handleResponse(response(status, R"({"Key": "dorv/a.json"})")),
              JsonValue({{"Key", "dorv/a.json"}}));
  }
  // Any JSON value is returned; judging its shape is the caller's matter.
  EXPECT_EQ(handleResponse(response(200, " [1, 2] ")), JsonValue::array({1, 2}));
}

TEST(ResponseTest, OtherStatusesFail) {
  // 199 and 300 are the neighbours of the range that succeeds, and 999 shows that large statuses
  // are accepted and fail like the others.
  for (const int status : {100, 199, 300, 304, 404, 599, 999}) {
    SCOPED_TRACE(status);
    const StorageError error = raisedBy(response(status, R"({"message": "no"})"));
    EXPECT_EQ(error.message(), "no");
    // The body has no statusCode, so the HTTP status is used, as text.
    EXPECT_EQ(error.statusCode(), std::to_string(status));
  }
}

TEST(ResponseTest, ASuccessWithoutJsonIsAFormatError) {
  EXPECT_THROW(handleResponse(response(200, "")), FormatError);
  // A 204 has no body by definition, yet it fails here too: success requires a JSON value.
  EXPECT_THROW(handleResponse(response(204, "", std::nullopt)), FormatError);
  EXPECT_THROW(handleResponse(response(200, "Key: a.json", "text/plain")), FormatError);
  // The body is valid; the lone semicolon makes the media type malformed, and that is enough to
  // fail.
  EXPECT_THROW(handleResponse(response(200, "{}", "application/json;")), FormatError);
  // The byte 0xC3 opens a two-byte character in UTF-8, but a quote follows it, so decoding fails
  // before any JSON is read.
  EXPECT_THROW(handleResponse(response(200, "\"\xC3\"", "application/json; charset=utf-8")),
               FormatError);
}

TEST(ResponseTest, DecodesTheBodyInItsCharset) {
  const std::string utf8 = "\"caf\xC3\xA9\"";
  EXPECT_EQ(handleResponse(response(200, utf8, "application/json; charset=utf-8")),
            JsonValue("caf\xC3\xA9"));
  // Without a charset the bytes are Latin-1: é arrives as two characters.
  EXPECT_EQ(handleResponse(response(200, utf8)), JsonValue("caf\xC3\x83\xC2\xA9"));
  // The default holds for plain text as well: the single byte 0xE9 is é in Latin-1 and comes out
  // as C3 A9.
  EXPECT_EQ(raisedBy(response(500, "\xE9t\xE9", "text/plain")).message(), "\xC3\xA9t\xC3\xA9");
}

struct ErrorCase {
  // The HTTP status of the response. It is expected back in `statusCode` only when the body gives
  // none of its own.
  int status;
  std::string body;
  std::optional<std::string> contentType;
  std::string message;
  // Empty when the body's member is null or left out; an empty text in the body stays an empty
  // text.
  std::optional<std::string> error;
  std::string statusCode;
};

TEST(ResponseTest, FillsTheErrorFromTheBody) {
  // A message that is null or left out is replaced by the text form of the whole object, so
  // {"error": "Internal"} gives {error: Internal}. A body that is not JSON becomes the message as
  // it stands, even when its type claims JSON. Empty texts count as given, so an empty statusCode
  // is not replaced by 500.
  const ErrorCase cases[] = {
      {400,
       R"({"statusCode": "409", "error": "Duplicate", "message": "The resource already exists"})",
       "application/json", "The resource already exists", "Duplicate", "409"},
      {404, R"({"message": "Object not found"})", "application/json", "Object not found",
       std::nullopt, "404"},
      {500, R"({"error": "Internal"})", "application/json", "{error: Internal}", "Internal", "500"},
      {500, R"({"message": null, "error": null})", "application/json",
       "{message: null, error: null}", std::nullopt, "500"},
      {500, "{}", "application/json", "{}", std::nullopt, "500"},
      {500, R"({"message": "", "error": "", "statusCode": ""})", "application/json", "", "", ""},
      {500, R"({"message": "m", "other": 1, "statusCode": null})", "application/json", "m",
       std::nullopt, "500"},
      {502, "Bad Gateway", "text/html", "Bad Gateway", std::nullopt, "502"},
      {502, "Bad Gateway", "application/json", "Bad Gateway", std::nullopt, "502"},
      {502, "Bad Gateway", std::nullopt, "Bad Gateway", std::nullopt, "502"},
      {500, "", "application/json", "", std::nullopt, "500"},
      {500, "{\"message\": ", "application/json", "{\"message\": ", std::nullopt, "500"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.body);
    const StorageError error = raisedBy(response(c.status, c.body, c.contentType));
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.error(), c.error);
    EXPECT_EQ(error.statusCode(), c.statusCode);
    EXPECT_EQ(error.what(), c.message);
  }
}

TEST(ResponseTest, AnErrorBodyOfTheWrongKindIsATypeMismatch) {
  // These bodies are valid JSON, so they do not fall back to plain text as a broken body would;
  // the mismatch is reported with the member and the kind found.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"statusCode": 409})",
       R"(Expected the member "statusCode" of the error body to be a text or null, got a number.)"},
      {R"({"message": {"text": "no"}})",
       R"(Expected the member "message" of the error body to be a text or null, got an object.)"},
      // The first member of the wrong kind, in the order message, error, statusCode.
      {R"({"statusCode": [], "error": false})",
       R"(Expected the member "error" of the error body to be a text or null, got false.)"},
      {"[]", "Expected the error body to be a JSON object, got an array."},
      {R"("Bad Gateway")", "Expected the error body to be a JSON object, got a text."},
      {"409", "Expected the error body to be a JSON object, got a number."},
      {"null", "Expected the error body to be a JSON object, got null."},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    try {
      handleResponse(response(400, body));
      ADD_FAILURE() << "no TypeMismatchError";
    } catch (const TypeMismatchError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

// A malformed Content-Type or bytes invalid in the charset fail the plain-text attempt too.
TEST(ResponseTest, AnUnreadableErrorBodyIsAFormatError) {
  // The offset counts bytes from 0: the 16 characters {"message": "caf take offsets 0 to 15, so
  // 0xE9 stands at 16.
  const std::pair<ServiceResponse, std::string> cases[] = {
      {response(400, "{\"message\": \"caf\xE9\"}", "text/plain; charset=us-ascii"),
       "Invalid US-ASCII in the answer: byte 0xE9 at byte offset 16."},
      {response(500, "\xC3", "text/plain; charset=utf-8"),
       "Invalid UTF-8 in the answer at byte offset 0."},
      {response(500, "{}", "application/json, text/plain"),
       "Invalid media type: expected no more input."},
  };
  for (const auto& [response, message] : cases) {
    SCOPED_TRACE(response.body());
    // Both ways to the error must fail alike. The plus signs turn the lambdas into plain function
    // pointers, which gives them the one type that the list needs.
    for (const auto& attempt : {+[](const ServiceResponse& r) { handleResponse(r); },
                                +[](const ServiceResponse& r) { storageErrorFrom(r); }}) {
      try {
        attempt(response);
        ADD_FAILURE() << "no FormatError";
      } catch (const FormatError& error) {
        EXPECT_EQ(error.what(), message);
      }
    }
  }
}

TEST(ResponseTest, ReadsTheErrorObjectDirectly) {
  // The status is passed as text and serves only as the fallback, since this object has no
  // statusCode.
  const StorageError error =
      storageErrorFromJson(JsonValue({{"message", "gone"}, {"error", "NotFound"}}), "404");
  EXPECT_EQ(error.message(), "gone");
  EXPECT_EQ(error.error(), "NotFound");
  EXPECT_EQ(error.statusCode(), "404");
  EXPECT_THROW(storageErrorFromJson(JsonValue::array(), "404"), TypeMismatchError);
}

TEST(RetryTest, TellsPassingResponsesFromLastingOnes) {
  // For a status of 400 the body's statusCode decides: "503" and "429" are passing, "409" is
  // refused. It is compared whole, so "5030" does not count as 503.
  const struct {
    int status;
    const char* body;
    ResponseClass expected;
  } cases[] = {
      {408, "", ResponseClass::passing},
      {429, "", ResponseClass::passing},
      {500, "", ResponseClass::passing},
      {502, "<html>Bad Gateway</html>", ResponseClass::passing},
      {503, "", ResponseClass::passing},
      {504, "", ResponseClass::passing},
      {501, "", ResponseClass::refused},
      {401, "", ResponseClass::refused},
      {404, "", ResponseClass::refused},
      {409, "", ResponseClass::refused},
      {400, R"({"statusCode":"503","error":"SlowDown","message":"later"})", ResponseClass::passing},
      {400, R"({"statusCode":"429","error":"TooMany","message":"later"})", ResponseClass::passing},
      {400, R"({"statusCode":"409","error":"Duplicate","message":"exists"})",
       ResponseClass::refused},
      {400, R"({"statusCode":"5030","message":"odd"})", ResponseClass::refused},
      {400, "not json", ResponseClass::refused},
      {400, "[1]", ResponseClass::refused}, // JSON of another shape
      {200, R"({"Key":"dorv/a"})", ResponseClass::success},
  };
  for (const auto& c : cases) {
    // Every case is labelled as JSON, even the HTML page, to show that a 502 is passing whatever
    // its body holds.
    const ServiceResponse response(c.status, {{"content-type", "application/json"}}, c.body);
    EXPECT_EQ(classifyResponse(response), c.expected) << c.status << " " << c.body;
  }
  // A body that cannot be decoded says nothing of a passing fault.
  const ServiceResponse broken(400, {{"content-type", "application/json; charset=utf-8"}},
                               "{\"statusCode\":\"503\",\"message\":\"\xff\"}");
  // The byte 0xFF never occurs in UTF-8, so the "503" in this body is not taken into account and
  // the status 400 counts as refused.
  EXPECT_EQ(classifyResponse(broken), ResponseClass::refused);
}

} // namespace
} // namespace dorvs
