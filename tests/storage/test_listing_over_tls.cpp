/*
 * Stores files on a local TLS server through BucketClient, lists them again, and compares both the
 * pages and the requests the server recorded. Each test works in a scratch folder, where a file's
 * relative path is also its object's name and its content, so expected sizes and digests follow
 * from the name alone. A listing is started with a callback, and the client has to be run until
 * that callback has been called. Scripted answers stand in for the server's own where a test needs
 * a busy service or a body of an exact size. Retry notices are collected in the fixture.
 */
#include "files/file_digest.hpp"
#include "files/file_source.hpp"
#include "storage/bucket_client.hpp"
#include "storage/errors.hpp"
#include "tests/support/storage_server.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <list>
#include <optional>

namespace dorvs {
namespace {

using ::testing::HasSubstr;
using testing::StorageServer;

// Compared with the whole request target when the recorded requests are filtered, so the bucket's
// name is part of each route.
constexpr std::string_view listV2 = "/storage/v1/object/list-v2/dorv";
constexpr std::string_view olderList = "/storage/v1/object/list/dorv";

// Lists pages of the local server over TLS, with retries whose waits are recorded, not slept.
class ListingOverTlsTest : public ::testing::Test {
protected:
  // Works in the folder of the test's files, whose names are the objects' names.
  ListingOverTlsTest() : previousDir_(std::filesystem::current_path()) {
    // The initializer above has already saved the old folder; done in the other order, the
    // destructor would have nowhere to go back to.
    std::filesystem::current_path(files_.path());
  }
  // Runs before the members are destroyed, so the process has left the scratch folder by the time
  // files_ goes.
  ~ListingOverTlsTest() override { std::filesystem::current_path(previousDir_); }

  // Allows two retries after the first try. The client's notice callback holds `this`, so the
  // client must not outlive the fixture.
  BucketClient client(const std::string& apiKey, int jobs = 1) {
    ClientSettings settings;
    settings.service = {server_.url(), apiKey};
    settings.connection.trust = {server_.caFile(), {}};
    settings.connection.retries = 2;
    settings.connection.jobs = jobs;
    // The fixed 0.5 takes the place of a varying number, so the waits named in the notices are the
    // same in each run; the last function returns at once instead of sleeping.
    const RetryClock clock{[] { return std::chrono::system_clock::now(); }, [] { return 0.5; },
                           [](std::chrono::milliseconds) {}};
    return BucketClient(
        settings, nullptr, [this](const std::string& line) { notices_.push_back(line); }, clock);
  }
  BucketClient client() { return client(server_.apiKey()); }

  // Turns the callback into a return value by running the client until the page is there. The
  // callback writes to a local variable, so it must have been called before this returns.
  static Listed listOnce(BucketClient& bucket, const ListingAsk& ask) {
    std::optional<Listed> listed;
    bucket.list(ask, [&listed](Listed page) { listed = std::move(page); });
    // The check of inFlight ends the loop when nothing is left that could still deliver the page;
    // the throw below then reports it.
    while (!listed && bucket.inFlight() > 0) {
      bucket.runUntilOneEnds();
    }
    if (!listed) {
      throw std::runtime_error("the listing never ended");
    }
    return std::move(*listed);
  }

  // Stores each file named, its content its own name, with a few requests in flight.
  void store(const std::vector<std::string>& names) {
    auto bucket = client(server_.apiKey(), 8);
    // A list, because its elements stay where they are as more are added, and requests in flight
    // may still be using the earlier sources.
    std::list<FileSource> open;
    std::size_t ended = 0;
    // Each turn either starts one request or waits for one to end. The count of ended requests,
    // not of started ones, ends the loop, so nothing is in flight on return.
    for (std::size_t next = 0; ended < names.size();) {
      if (next < names.size() && bucket.inFlight() < 16) {
        const std::filesystem::path path = names[next];
        if (path.has_parent_path()) {
          std::filesystem::create_directories(path.parent_path());
        }
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is opened for sending.
        std::ofstream(path, std::ios::binary) << names[next];
        open.emplace_back(names[next]);
        bucket.send(Sending::create, open.back(), [&ended](SendEnd end) {
          ASSERT_EQ(classifySend(end, Sending::create).kind, SendClass::stored);
          ++ended;
        });
        ++next;
      } else {
        bucket.runUntilOneEnds();
      }
    }
  }

  // Returns the bodies of the listings the server received on the route, in order.
  std::vector<std::string> listingBodies(std::string_view route) const {
    std::vector<std::string> bodies;
    for (const auto& request : server_.requests()) {
      // Skips the uploads and the other listing's requests, which the same server recorded.
      if (request.target == route) {
        EXPECT_THAT(request.head, HasSubstr("\r\ncontent-type: application/json\r\n"));
        EXPECT_THAT(request.head, HasSubstr("\r\nx-upsert: false\r\n"));
        EXPECT_THAT(request.head, HasSubstr("\r\napikey: [redacted]\r\n"));
        bodies.push_back(request.body);
      }
    }
    return bodies;
  }

  StorageServer server_;
  testing::ScratchFolder files_{"dorvs-listing"};
  std::filesystem::path previousDir_;
  std::vector<std::string> notices_;
};

// Gives the cursor's part of the expected body, with its comma, or nothing for a first page, whose
// request has no cursor member at all.
std::string cursorMember(const std::string& cursor) {
  return cursor.empty() ? "" : R"("cursor":")" + cursor + R"(",)";
}

TEST_F(ListingOverTlsTest, PagesThroughAFolderByCursorAndByOffsetWhereListV2IsNotOffered) {
  std::vector<std::string> names;
  // The numbers run from 10000 to 12499, all of five digits, so the order by name is also the
  // order of creation and `listed` can be compared with `names` directly.
  for (int i = 0; i < 2500; ++i) {
    names.push_back("big/f" + std::to_string(10000 + i) + ".txt");
  }
  store(names);
  // Neither may turn up among the objects of big/: one lies in a sub-folder, the other outside.
  store({"big/sub/x.txt", "other.txt"});
  auto bucket = client();

  std::vector<std::string> listed;
  std::vector<std::string> cursors;
  std::vector<std::size_t> pageSizes;
  // The limit of 10 pages ends the test if the next asks never stop; three are expected.
  for (std::optional<ListingAsk> ask = ListingAsk{ListingKind::byCursor, "big/", "", 0};
       ask && pageSizes.size() < 10;) {
    cursors.push_back(ask->cursor);
    auto page = listOnce(bucket, *ask);
    ASSERT_FALSE(page.failure) << page.whatFailed;
    pageSizes.push_back(page.objects.size());
    for (const auto& object : page.objects) {
      listed.push_back(object.name);
      // What a HEAD would tell: the size and the quoted MD5 of what was stored.
      ASSERT_EQ(object.stored.size, object.name.size());
      ASSERT_EQ(object.stored.etag, '"' + md5Hex(FileSource(object.name)) + '"');
    }
    ask = page.next;
  }
  EXPECT_EQ(pageSizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(listed, names);
  std::vector<std::string> expectedBodies;
  for (const auto& cursor : cursors) {
    expectedBodies.push_back(R"({"prefix":"big/","limit":1000,)" + cursorMember(cursor) +
                             R"("with_delimiter":true})");
  }
  EXPECT_EQ(listingBodies(listV2), expectedBodies);

  server_.settings({{"list_v2", "off"}});
  // The same client goes on after the switch. The refusal is told as not available and without a
  // failure, which lets a caller turn to the older listing.
  const auto refused = listOnce(bucket, {ListingKind::byCursor, "big/", "", 0});
  EXPECT_TRUE(refused.notAvailable);
  EXPECT_FALSE(refused.failure);
  listed.clear();
  pageSizes.clear();
  for (std::optional<ListingAsk> ask = ListingAsk{ListingKind::byOffset, "big/", "", 0};
       ask && pageSizes.size() < 10;) {
    auto page = listOnce(bucket, *ask);
    ASSERT_FALSE(page.failure) << page.whatFailed;
    pageSizes.push_back(page.objects.size());
    for (const auto& object : page.objects) {
      listed.push_back(object.name);
      ASSERT_EQ(object.stored.size, object.name.size());
    }
    ask = page.next;
  }
  // The sub-folder is the first entry of the first page, and no object.
  EXPECT_EQ(pageSizes, (std::vector<std::size_t>{999, 1000, 501}));
  EXPECT_EQ(listed, names);
  // The prefix is sent without the slash of the folder asked. Offsets count entries, the
  // sub-folder included, so they go up by 1000 even after the page with 999 objects.
  EXPECT_EQ(listingBodies(olderList), (std::vector<std::string>{
                                          R"({"prefix":"big","limit":1000,"offset":0})",
                                          R"({"prefix":"big","limit":1000,"offset":1000})",
                                          R"({"prefix":"big","limit":1000,"offset":2000})",
                                      }));
  // The refusal of list-v2 was not tried again, or a notice would be here.
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ListingOverTlsTest, TellsANewTryOfAListingByItsFolder) {
  store({"top.txt", "a/b/f.txt"});
  const nlohmann::json busy = {
      {"status", 503}, {"target", listV2}, {"body_b64", testing::encodeBase64("busy")}};
  auto bucket = client();

  // One scripted answer serves one request: the first try gets the 503, and the second reaches the
  // stored objects.
  server_.script(nlohmann::json::array({busy}));
  const auto top = listOnce(bucket, {ListingKind::byCursor, "", "", 0});
  server_.script(nlohmann::json::array({busy}));
  const auto folder = listOnce(bucket, {ListingKind::byCursor, "a/b/", "", 0});

  ASSERT_FALSE(top.failure) << top.whatFailed;
  ASSERT_EQ(top.objects.size(), 1U);
  EXPECT_EQ(top.objects[0].name, "top.txt");
  ASSERT_FALSE(folder.failure) << folder.whatFailed;
  ASSERT_EQ(folder.objects.size(), 1U);
  EXPECT_EQ(folder.objects[0].name, "a/b/f.txt");
  // The top folder has an empty name, so it is shown as a lone slash.
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "listing /: HTTP 503; trying again in 0.5 s (1 of 2)",
                          "listing a/b/: HTTP 503; trying again in 0.5 s (1 of 2)",
                      }));
  // Two listings of two tries each.
  EXPECT_EQ(listingBodies(listV2).size(), 4U);
}

TEST_F(ListingOverTlsTest, TakesAPageOfUpToFourMebibytes) {
  const std::string page = R"({"hasNext":false,"objects":[{"name":"a/x","metadata":{"size":1},)";
  // The 11 is what surrounds the padding: 7 characters for "pad":" and 4 for the closing "}]}. The
  // body thus has exactly `size` bytes, which the assertion below confirms.
  const auto pageOf = [&page](std::size_t size) {
    return page + R"("pad":")" + std::string(size - page.size() - 11, 'p') + R"("}]})";
  };
  ASSERT_EQ(pageOf(4 * 1024 * 1024).size(), 4U * 1024 * 1024);
  const auto answer = [](const std::string& body) {
    return nlohmann::json{
        {"status", 200},
        {"headers", nlohmann::json::array({{"Content-Type", "application/json"}})},
        {"body_b64", testing::encodeBase64(body)}};
  };
  // The limit itself is still taken, and one byte more is refused.
  server_.script({answer(pageOf(2 * 1024 * 1024)), answer(pageOf(4 * 1024 * 1024)),
                  answer(pageOf(4 * 1024 * 1024 + 1))});
  auto bucket = client();

  for (const bool taken : {true, true, false}) {
    const auto listed = listOnce(bucket, {ListingKind::byCursor, "a/", "", 0});
    if (taken) {
      ASSERT_FALSE(listed.failure) << listed.whatFailed;
      ASSERT_EQ(listed.objects.size(), 1U);
      EXPECT_EQ(listed.objects[0].stored.size, 1U);
    } else {
      ASSERT_TRUE(listed.failure);
      EXPECT_THAT(listed.whatFailed, HasSubstr("is too large: its body passed the limit of 4 MiB"));
    }
  }
}

TEST_F(ListingOverTlsTest, FailsOnABadKeyWithoutTakingItForNotAvailable) {
  // A fresh key differs from the server's own, so both listings are refused.
  auto bucket = client(testing::freshApiKey());
  for (const auto kind : {ListingKind::byCursor, ListingKind::byOffset}) {
    const auto listed = listOnce(bucket, {kind, "a/", "", 0});
    EXPECT_FALSE(listed.notAvailable);
    ASSERT_TRUE(listed.failure);
    // An exception of another type leaves this block uncaught and fails the test.
    try {
      std::rethrow_exception(listed.failure);
    } catch (const StorageError& refusal) {
      EXPECT_EQ(refusal.statusCode(), "403");
      EXPECT_EQ(refusal.message(), "Invalid key or token");
    }
  }
  EXPECT_TRUE(notices_.empty());
}

} // namespace
} // namespace dorvs
