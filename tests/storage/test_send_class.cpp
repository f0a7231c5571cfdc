#include "http/errors.hpp"
#include "storage/bucket_requests.hpp"
#include "storage/errors.hpp"

#include <gtest/gtest.h>

namespace dorvs {
namespace {

const Headers json = {{"content-type", "application/json"}};

SendEnd respondedWith(int status, const std::string& body) {
  SendEnd end;
  end.response.emplace(status, json, body);
  return end;
}

std::string duplicateAs(const std::string& error) {
  return R"({"statusCode":"409","error":")" + error +
         R"(","message":"The resource already exists"})";
}

TEST(SendClassTest, TellsHowAFilesSendEnded) {
  const std::string duplicate = duplicateAs("Duplicate");
  SendEnd found;
  found.found = true;
  SendEnd redirected;
  redirected.failure = std::make_exception_ptr(StorageError("moved away", std::nullopt, "307"));
  SendEnd reset;
  reset.failure = std::make_exception_ptr(TransportError("reset", "https://bucket.test"));
  // (case, how it ended, whether it was a POST, its class, the refusal's message)
  const struct {
    const char* name;
    SendEnd end;
    Sending sending;
    SendClass kind;
    std::string message;
  } cases[] = {
      {"a key", respondedWith(200, R"({"Key":"dorv/a"})"), Sending::create, SendClass::stored, ""},
      {"a Duplicate to a POST", respondedWith(400, duplicate), Sending::create,
       SendClass::duplicate, ""},
      {"a Duplicate to a PUT", respondedWith(400, duplicate), Sending::replace, SendClass::refused,
       "The resource already exists"},
      // Only the service's own word, letter for letter, says the object exists.
      {"another case of Duplicate", respondedWith(400, duplicateAs("duplicate")), Sending::create,
       SendClass::refused, "The resource already exists"},
      {"Duplicate with a blank", respondedWith(400, duplicateAs("Duplicate ")), Sending::create,
       SendClass::refused, "The resource already exists"},
      {"a lost answer found", found, Sending::create, SendClass::duplicate, ""},
      {"a refusal", respondedWith(403, R"({"message":"no","error":"Unauthorized"})"),
       Sending::create, SendClass::refused, "no"},
      {"a passing answer on its last try", respondedWith(503, R"({"message":"busy"})"),
       Sending::create, SendClass::refused, "busy"},
      {"a redirect refused", redirected, Sending::create, SendClass::refused, "moved away"},
      {"no key", respondedWith(200, "{}"), Sending::create, SendClass::failed, ""},
      {"a lasting failure", reset, Sending::replace, SendClass::failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = classifySend(c.end, c.sending);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.message, c.message);
    EXPECT_EQ(verdict.failure != nullptr, c.kind == SendClass::failed);
  }
}

TEST(SendClassTest, TellsHowAPatchsResponseEndedItsTry) {
  // A try that began at 4, of a file of 10 bytes.
  const auto offset = [](int status, const char* told) {
    return ServiceResponse(status, {{"upload-offset", told}}, "");
  };
  const struct {
    const char* name;
    ServiceResponse response;
    PatchClass kind;
  } cases[] = {
      {"moved", offset(204, "8"), PatchClass::moved},
      {"moved to the end", offset(204, "10"), PatchClass::moved},
      {"moved nothing", offset(204, "4"), PatchClass::passing},
      {"past the end", offset(204, "11"), PatchClass::passing},
      {"no offset", ServiceResponse(204, {}, ""), PatchClass::passing},
      {"the object exists", ServiceResponse(409, {}, "The resource already exists"),
       PatchClass::objectExists},
      {"an offset conflict", ServiceResponse(409, {}, "Upload-Offset conflict"),
       PatchClass::passing},
      {"gone", ServiceResponse(404, {}, ""), PatchClass::uploadGone},
      {"busy", ServiceResponse(503, {}, ""), PatchClass::passing},
      {"refused", ServiceResponse(403, json, R"({"message":"no"})"), PatchClass::refused},
      {"a 200", offset(200, "8"), PatchClass::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyPatchResponse(c.response, 4, 10), c.kind);
  }
}

} // namespace
} // namespace dorvs
