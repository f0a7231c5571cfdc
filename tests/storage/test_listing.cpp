/*
 * Gives hand-made ends of requests to listedOf, without a server, and checks what it makes of
 * each. A SendEnd carries either a response or a failure, and the ListingAsk beside it tells which
 * listing was asked, in which folder and from where. The result is one of three: a page with
 * perhaps a next ask, a listing that is not available, or a failure with its description. Small
 * helpers build the JSON bodies, and one loop checks the whole table of cases.
 */
#include "http/errors.hpp"
#include "storage/bucket_requests.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace dorvs {
namespace {

const Headers json = {{"content-type", "application/json"}};

// Builds the end of a request that was answered: the response is set and the failure is left
// alone, the reverse of `reset` below.
SendEnd respondedWith(int status, const std::string& body) {
  SendEnd end;
  end.response.emplace(status, json, body);
  return end;
}

// Puts the etag into the JSON as it stands, so quotes within it must come already escaped: the
// characters \"e\" are read back as "e" with its quotes.
std::string metadata(int size, const std::string& etag) {
  return R"({"eTag":")" + etag + R"(","size":)" + std::to_string(size) +
         R"(,"mimetype":"text/plain","cacheControl":"max-age=3600","contentLength":)" +
         std::to_string(size) + R"(,"httpStatusCode":200})";
}

// The older listing's page of `count` entries of the folder a/: f0.txt, f1.txt, ...
std::string olderPage(int count) {
  // Each entry's size is its index, which lets a test tell the entries apart; a count of 0 gives
  // the valid empty array [].
  std::string page = "[";
  for (int i = 0; i < count; ++i) {
    page += std::string(i > 0 ? "," : "") + R"({"name":"f)" + std::to_string(i) +
            R"(.txt","id":"i)" + std::to_string(i) + R"(","metadata":)" + metadata(i, "\\\"e\\\"") +
            "}";
  }
  return page + "]";
}

// What a page is expected to tell of one object.
struct Seen {
  std::string name;
  // Empty where the entry's metadata is null or left out, as for g.txt and h.txt below.
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
};

// The outcomes exclude each other: a listing that is not available does not count as a failure.
enum class Told { page, notAvailable, failure };

TEST(ListingTest, ReadsAPageOfEitherListing) {
  const ListingAsk firstOfB{ListingKind::byCursor, "a/b/", "", 0};
  const ListingAsk laterOfB{ListingKind::byCursor, "a/b/", "c1", 0};
  // Starts at 2000 rather than 0, so that the next ask shows the step being added to the page's
  // own offset: 2000 + 1000 = 3000.
  const ListingAsk olderOfA{ListingKind::byOffset, "a/", "", 2000};
  // A raw string keeps the backslashes, which the JSON needs around the quotes that belong to the
  // etag.
  const std::string md5 = R"(\"0cc175b9c0f1b6a831c399e269772661\")";
  // Members only, without the outer braces, so that each case can put its own hasNext and cursor
  // in front and close the object itself.
  const std::string v2Objects =
      R"("folders":[{"key":"sub","name":"a/b/sub/"}],"objects":[{"name":"a/b/f.txt","id":"1",)"
      R"("metadata":)" +
      metadata(7, md5) +
      R"(,"updated_at":"2027-01-01T00:00:00Z"},{"name":"a/b/g.txt","id":"2","metadata":null},)"
      R"({"name":"a/b/h.txt","id":"3"}])";
  const Seen f{"a/b/f.txt", 7, R"("0cc175b9c0f1b6a831c399e269772661")"};
  const Seen g{"a/b/g.txt", std::nullopt, std::nullopt};
  const Seen h{"a/b/h.txt", std::nullopt, std::nullopt};
  // The code in this body is 403 although the cases send it with HTTP status 400, the same status
  // as the body that means not available. Only the body tells the two apart.
  const std::string badKey =
      R"({"statusCode":"403","error":"Unauthorized","message":"Invalid key or token"})";
  const std::string notAvailable = R"({"message":"This feature is not available for your tenant"})";
  SendEnd reset;
  reset.failure = std::make_exception_ptr(TransportError("reset", "https://bucket.test"));
  reset.whatFailed = "the connection was reset";

  // (case, how the request ended, the page it asked, what it told, its objects, the next page)
  const struct {
    const char* name;
    SendEnd end;
    ListingAsk ask;
    Told told;
    // Left empty for the pages made by olderPage, whose objects the loop below then does not
    // compare.
    std::vector<Seen> objects;
    // For the older listing the count decides: 1000 entries mean that more may follow, 999 end it.
    // For list-v2 it is hasNext with a cursor, and the cursor just asked is a failure, since
    // following it would fetch the same page for ever.
    std::optional<ListingAsk> next;
  } cases[] = {
      {"a page of list-v2 with a next cursor",
       respondedWith(200, R"({"hasNext":true,"nextCursor":"c1","nextCursorKey":"a/b/h.txt",)" +
                              v2Objects + "}"),
       firstOfB,
       Told::page,
       {f, g, h},
       laterOfB},
      {"the last page of list-v2",
       respondedWith(200, R"({"hasNext":false,)" + v2Objects + "}"),
       laterOfB,
       Told::page,
       {f, g, h},
       std::nullopt},
      {"an empty folder",
       respondedWith(200, R"({"hasNext":false,"folders":[],"objects":[]})"),
       firstOfB,
       Told::page,
       {},
       std::nullopt},
      {"a next page without a cursor",
       respondedWith(200, R"({"hasNext":true,)" + v2Objects + "}"),
       firstOfB,
       Told::failure,
       {},
       std::nullopt},
      {"a next page at the same cursor",
       respondedWith(200, R"({"hasNext":true,"nextCursor":"c1",)" + v2Objects + "}"),
       laterOfB,
       Told::failure,
       {},
       std::nullopt},
      {"a page without objects",
       respondedWith(200, R"({"hasNext":false})"),
       firstOfB,
       Told::failure,
       {},
       std::nullopt},
      {"an object without a name",
       respondedWith(200, R"({"hasNext":false,"objects":[{"id":"1"}]})"),
       firstOfB,
       Told::failure,
       {},
       std::nullopt},
      {"the older listing's array, a sub-folder left out",
       respondedWith(200, R"([{"name":"sub","id":null,"metadata":null},)"
                          R"({"name":"f.txt","id":"1","metadata":)" +
                              metadata(7, md5) + "}]"),
       olderOfA,
       Told::page,
       {{"a/f.txt", 7, R"("0cc175b9c0f1b6a831c399e269772661")"}},
       std::nullopt},
      {"a full page of the older listing",
       respondedWith(200, olderPage(1000)),
       olderOfA,
       Told::page,
       {},
       ListingAsk{ListingKind::byOffset, "a/", "", 3000}},
      {"a page of 999 entries",
       respondedWith(200, olderPage(999)),
       olderOfA,
       Told::page,
       {},
       std::nullopt},
      {"an object for the older listing",
       respondedWith(200, R"({"hasNext":false})"),
       olderOfA,
       Told::failure,
       {},
       std::nullopt},
      {"list-v2 not available",
       respondedWith(400, notAvailable),
       firstOfB,
       Told::notAvailable,
       {},
       std::nullopt},
      {"the older listing refused so",
       respondedWith(400, notAvailable),
       olderOfA,
       Told::failure,
       {},
       std::nullopt},
      {"a bad key", respondedWith(400, badKey), firstOfB, Told::failure, {}, std::nullopt},
      {"a service not available after its tries",
       respondedWith(400, R"({"statusCode":"503","error":"x","message":)"
                          R"("This feature is not available for your tenant"})"),
       firstOfB,
       Told::failure,
       {},
       std::nullopt},
      {"a refusal without a body",
       respondedWith(400, ""),
       firstOfB,
       Told::failure,
       {},
       std::nullopt},
      {"malformed JSON",
       respondedWith(200, R"({"hasNext":false,"objects":[)"),
       firstOfB,
       Told::failure,
       {},
       std::nullopt},
      {"a failure of the transport", reset, firstOfB, Told::failure, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = listedOf(c.end, c.ask);
    EXPECT_EQ(listed.notAvailable, c.told == Told::notAvailable);
    EXPECT_EQ(listed.failure != nullptr, c.told == Told::failure);
    EXPECT_EQ(listed.whatFailed.empty(), c.told != Told::failure);
    // Without a page there must be neither objects nor a next ask, so that a caller cannot take
    // part of a listing for the whole.
    if (c.told != Told::page) {
      EXPECT_TRUE(listed.objects.empty());
      EXPECT_FALSE(listed.next);
      continue;
    }
    // An empty list is a real expectation for list-v2, as in the empty folder; for the older
    // listing it means that the objects are not compared here.
    if (!c.objects.empty() || c.ask.kind == ListingKind::byCursor) {
      ASSERT_EQ(listed.objects.size(), c.objects.size());
      for (std::size_t i = 0; i < c.objects.size(); ++i) {
        EXPECT_EQ(listed.objects[i].name, c.objects[i].name);
        EXPECT_EQ(listed.objects[i].stored.size, c.objects[i].size);
        EXPECT_EQ(listed.objects[i].stored.etag, c.objects[i].etag);
      }
    }
    // Asserted, because the lines below read listed.next whenever a next page is expected.
    ASSERT_EQ(listed.next.has_value(), c.next.has_value());
    if (c.next) {
      EXPECT_EQ(listed.next->kind, c.next->kind);
      EXPECT_EQ(listed.next->folder, c.next->folder);
      EXPECT_EQ(listed.next->cursor, c.next->cursor);
      EXPECT_EQ(listed.next->offset, c.next->offset);
    }
  }
}

TEST(ListingTest, NamesEachEntryOfAnOlderPageWithinItsFolder) {
  // Entries of the older listing carry bare names such as f0.txt, so the folder asked has to be
  // put in front: a/ and f0.txt give a/f0.txt.
  const auto listed =
      listedOf(respondedWith(200, olderPage(1000)), ListingAsk{ListingKind::byOffset, "a/", "", 0});
  ASSERT_EQ(listed.objects.size(), 1000U);
  EXPECT_EQ(listed.objects[0].name, "a/f0.txt");
  EXPECT_EQ(listed.objects[999].name, "a/f999.txt");
  EXPECT_EQ(listed.objects[999].stored.size, 999U);
  EXPECT_EQ(listed.objects[999].stored.etag, "\"e\"");
}

} // namespace
} // namespace dorvs
