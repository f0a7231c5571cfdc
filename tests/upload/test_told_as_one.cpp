// The told-as-one table at the seam of the bucket's requests: each row runs the same paths
// with one job and with four, each request meeting the same end, and both runs must print
// the same lines and end on the same failure. The one difference allowed: with four jobs, a
// path after the failed one that the service stored is told too, after the failed path's
// lines. The rows are those the binary meets over HTTP/1.1 and HTTP/2 (tests/e2e), as they
// come out of the transport: what the transport sends again, the seam sees as one end.
#include "http/errors.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace dorvs {
namespace {

using testing::Ending;
using testing::Published;
using testing::ScriptedRequests;

// The error is built without being thrown, so that a scripted end can carry it. Rows look for
// "Connection reset by peer" in the run's failure, so the text here and in those rows must change
// together.
std::exception_ptr reset() {
  return std::make_exception_ptr(
      TransportError("Recv failure: Connection reset by peer", "https://bucket.test"));
}

// Rows find this failure by the word "stalled" alone, so that word must stay in the message.
std::exception_ptr stalled() {
  return std::make_exception_ptr(
      TransportError("Sending the request to https://127.0.0.1:1 stalled", "https://bucket.test"));
}

// The turns place the reset among the other requests in flight: with s3.json reset after 2 turns
// and m1.bin set to 60, m1.bin is still under way when the run fails.
Ending resetAfter(int turns) {
  return testing::failedWith(reset(), "Connection reset by peer", turns);
}

// The status passes but the body has no "Key" member, so the path fails although the service
// answered 200. Rows that use it end on noKeyText.
Ending noKey(int turns = 1) {
  return testing::responded(200, "{}", {{"content-type", "application/json"}}, turns);
}

// Rows give this end only to a path after the failed one, so it must show up neither in the lines
// nor in the failure of either run.
Ending busy(int turns = 1) {
  return testing::responded(503, "Service Unavailable",
                            {{"content-type", "text/plain"}, {"retry-after", "0"}}, turns);
}

// The answer of a stored object: for "a.json" the body is {"Key":"dorv/a.json"}. The path goes in
// unescaped, so it must hold no quote or backslash.
Ending key(const std::string& path, int turns = 1) {
  return testing::responded(200, R"({"Key":"dorv/)" + path + R"("})",
                            {{"content-type", "application/json"}}, turns);
}

// Gives the first line of each path, in the order given: {"a.json", "b.json"} becomes "Uploading
// a.json", "Uploading b.json".
std::vector<std::string> uploaded(std::initializer_list<const char*> paths) {
  std::vector<std::string> made;
  for (const auto* path : paths) {
    made.push_back(std::string("Uploading ") + path);
  }
  return made;
}

// Joins expected lines in order. The first list is taken by value, so a row's own lines stay as
// they are when the test adds to them.
std::vector<std::string> operator+(std::vector<std::string> first,
                                   const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Must stay defined above the rows: they copy it while they are initialized, and objects of one
// source file are initialized in the order of their definitions.
const std::string noKeyText = R"(Expected the answer to have a member "Key".)";

// Rows fill these members by position, with {} for one they skip, so a new member belongs at the
// end with a default. Put in between, it would shift the values of the rows.
struct Row {
  const char* name;
  std::vector<std::string> paths; // in argument order, each a small file
  // Pairs a request's label, its method and object name as in "POST b.json", with the ends it
  // meets. Requests that a row does not script are left to what ScriptedRequests does by itself.
  std::vector<std::pair<std::string, std::vector<Ending>>> scripts;
  std::vector<std::string> lines; // with one job
  // Matched as a part of the failure's text, but an empty one demands that the run had no failure.
  std::string failure;            // part of the error the run ends on; empty when none
  std::vector<std::string> existing = {};
  // Filled when a later path was already sent as an earlier one failed. One job never starts such
  // a path, so its line can only come from the run of four.
  std::vector<std::string> alsoWithFour = {}; // lines told after those of one job
  // Checked after both runs, so a path that only four jobs store, such as s4.json after the reset
  // of s3.json, belongs neither here nor in notStored.
  std::vector<std::string> stored = {};       // objects held after either run
  std::vector<std::string> notStored = {};    // objects not held after either run
  // Each must equal a whole entry of the log. Only the run of four is checked, as with one job no
  // later path is in flight to be dropped.
  std::vector<std::string> logWithFour = {};  // requests and drops the run of four makes
  std::vector<std::string> neverAsked = {};   // requests neither run makes
  // With skip, Publication first decides paths from their folder's listing, so a row can script
  // "LIST " and HEAD requests too.
  UnchangedFiles unchanged = UnchangedFiles::send;
};

// Turns set which request ends first with four jobs. Where b.json fails after 2 turns and the
// Duplicate of a.json comes after 10, a.json is the earlier path, so it still goes on to its PUT,
// and its two lines come before b.json's.
const Row rows[] = {
    {"a reset stream is tried again",
     {"a.json", "b.json", "c.json"},
     {{"POST b.json", {key("b.json", 2)}}},
     uploaded({"a.json", "b.json", "c.json"}),
     "",
     {},
     {},
     {"a.json", "b.json", "c.json"}},
    {"GOAWAY leaves the streams after its last one to be sent again",
     {"a.json", "b.json", "c.json", "d.json", "e.json"},
     {{"POST b.json", {key("b.json", 5)}}, {"POST d.json", {key("d.json", 2)}}},
     uploaded({"a.json", "b.json", "c.json", "d.json", "e.json"}),
     "",
     {},
     {},
     {"a.json", "b.json", "c.json", "d.json", "e.json"}},
    {"a held window is a stall of its path",
     {"held.bin", "a.json", "b.json"},
     {{"POST held.bin", {testing::failedWith(stalled(), "stalled", 10)}}},
     uploaded({"held.bin"}),
     "stalled",
     {},
     uploaded({"a.json", "b.json"}),
     {},
     {"held.bin"}},
    {"an early whole answer and a reset with NO_ERROR",
     {"a.bin", "b.json"},
     {{"POST a.bin", {testing::lostResponseFound()}}},
     uploaded({"a.bin"}) + std::vector<std::string>{"File exists, updating a.bin instead"} +
         uploaded({"b.json"}),
     "",
     {"a.bin"},
     {},
     {"a.bin", "b.json"},
     {},
     {"PUT a.bin"}},
    {"an early whole answer with the stream left open",
     {"a.bin", "b.json"},
     {},
     uploaded({"a.bin"}) + std::vector<std::string>{"File exists, updating a.bin instead"} +
         uploaded({"b.json"}),
     "",
     {"a.bin"},
     {},
     {"a.bin", "b.json"},
     {},
     {"PUT a.bin"}},
    {"503 once, then stored",
     {"a.json", "b.json"},
     {{"POST a.json", {key("a.json", 3)}}},
     uploaded({"a.json", "b.json"}),
     "",
     {},
     {},
     {"a.json", "b.json"}},
    {"a held small file after the failed path is dropped at once",
     {"s1.json", "s2.json", "s3.json", "m1.bin"},
     {{"POST s3.json", {resetAfter(2)}},
      {"POST m1.bin", {testing::unsent(testing::failedWith(stalled(), "stalled", 60))}}},
     uploaded({"s1.json", "s2.json", "s3.json"}),
     "Connection reset by peer",
     {},
     {},
     {"s1.json", "s2.json"},
     {"s3.json", "m1.bin"},
     {"drop if unsent POST m1.bin: dropped"}},
    {"a held small file before the failed path goes on to its stall",
     {"s1.json", "m1.bin", "s2.json", "s3.json"},
     {{"POST s3.json", {resetAfter(2)}},
      {"POST m1.bin", {testing::unsent(testing::failedWith(stalled(), "stalled", 30))}}},
     uploaded({"s1.json", "m1.bin"}),
     "stalled",
     {},
     uploaded({"s2.json"}),
     {"s1.json"},
     {"s3.json", "m1.bin"}},
    {"a path waiting to be tried again before the failed one is stored and told",
     {"s1.json", "s2.json", "s3.json", "s4.json"},
     {{"POST s1.json", {testing::unsent(key("s1.json", 4))}}, {"POST s3.json", {resetAfter(1)}}},
     uploaded({"s1.json", "s2.json", "s3.json"}),
     "Connection reset by peer",
     {},
     uploaded({"s4.json"}),
     {"s1.json", "s2.json"},
     {"s3.json"}},
    {"a Duplicate after the failed path sends no PUT",
     {"b.json", "a.json", "c.json"},
     {{"POST a.json", {testing::refusedWith(409, "Duplicate", "The resource already exists", 10)}},
      {"POST b.json", {noKey(2)}},
      {"POST c.json", {noKey(5)}}},
     uploaded({"b.json"}),
     noKeyText,
     {"a.json"},
     {},
     {},
     {"b.json", "c.json"},
     {"POST a.json", "POST c.json"},
     {"PUT a.json"}},
    {"a path after the failed one is not tried again",
     {"s1.json", "s2.json"},
     {{"POST s1.json", {noKey(2)}}, {"POST s2.json", {busy(10)}}},
     uploaded({"s1.json"}),
     noKeyText,
     {},
     {},
     {},
     {"s1.json", "s2.json"},
     {"POST s2.json"}},
    {"a Duplicate before the failed path goes on to its PUT",
     {"a.json", "b.json"},
     {{"POST a.json", {testing::refusedWith(409, "Duplicate", "The resource already exists", 10)}},
      {"POST b.json", {noKey(2)}}},
     uploaded({"a.json"}) + std::vector<std::string>{"File exists, updating a.json instead"} +
         uploaded({"b.json"}),
     noKeyText,
     {"a.json"},
     {},
     {},
     {"b.json"},
     {"PUT a.json"}},
    {"a reset after the whole body spends a retry",
     {"a.json"},
     {{"POST a.json", {resetAfter(1)}}},
     uploaded({"a.json"}),
     "Connection reset by peer",
     {},
     {},
     {},
     {"a.json"}},
    {"GOAWAY on every try ends the run",
     {"a.json"},
     {{"POST a.json",
       {testing::failedWith(std::make_exception_ptr(TransportError(
                                "HTTP/2 stream 1 was not closed cleanly", "https://bucket.test")),
                            "HTTP/2 stream 1 was not closed cleanly")}}},
     uploaded({"a.json"}),
     "not closed cleanly",
     {},
     {},
     {},
     {"a.json"}},
    {"an early passing answer lost to a reset with NO_ERROR is tried again",
     {"a.bin", "b.json"},
     {{"POST a.bin", {key("a.bin", 3)}}},
     uploaded({"a.bin", "b.json"}),
     "",
     {},
     {},
     {"a.bin", "b.json"},
     {},
     {},
     {"PUT a.bin"}},
    {"a question after the failed path is dropped at once",
     {"a.json", "b.json"},
     // The folder's listing fails, so that each path is asked with HEAD.
     {{"LIST ", {resetAfter(1)}},
      {"POST a.json", {noKey(1)}},
      {"HEAD b.json", {testing::responded(404, "", {}, 30)}}},
     uploaded({"a.json"}),
     noKeyText,
     {},
     {},
     {},
     {"a.json", "b.json"},
     {"drop HEAD b.json"},
     {"POST b.json"},
     UnchangedFiles::skip},
    {"a path a listing told of after the failed one tells nothing once dropped",
     {"a.json", "b.json"},
     {{"POST a.json", {noKey(2)}}, {"POST b.json", {testing::unsent(busy(10))}}},
     uploaded({"a.json"}),
     noKeyText,
     {},
     {},
     {},
     {"a.json", "b.json"},
     {"drop if unsent POST b.json: dropped"},
     {"PUT b.json"},
     UnchangedFiles::skip},
    {"a lost answer's question after the failed path is dropped at once",
     {"b.json", "a.bin"},
     {{"POST b.json", {noKey(5)}},
      {"POST a.bin", {testing::unsent(testing::lostResponseFound(30))}}},
     uploaded({"b.json"}),
     noKeyText,
     {"a.bin"},
     {},
     {},
     {"b.json"},
     {"drop if unsent POST a.bin: dropped"},
     {"PUT a.bin"}},
};

// Objects and scripts must be in place before the run starts. The requests stay with the caller,
// who reads their objects and log afterwards.
Published publishRow(const Row& row, ScriptedRequests& requests) {
  for (const auto& object : row.existing) {
    // "old" differs from what the test writes to the file, so the held object is never the same as
    // the path's file.
    requests.holdObject(object, "old");
  }
  for (const auto& [label, endings] : row.scripts) {
    requests.script(label, endings);
  }
  return testing::publishThrough(requests, row.paths);
}

// Compares whole entries, so "POST m1.bin" is not found in "drop if unsent POST m1.bin: dropped".
bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

TEST(ToldAsOneTest, FourJobsTellWhatOneJobTells) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One folder serves both runs of a row, so they read the same files.
    const testing::WorkingFolder folder;
    for (const auto& path : row.paths) {
      // Each file names its own path: a.json holds {"a.json":1}, 12 bytes. It must stay small, as
      // Publication asks with HEAD before it sends a file above askFirstAbove.
      folder.write(path, "{\"" + path + "\":1}");
    }
    for (const int jobs : {1, 4}) {
      SCOPED_TRACE(jobs == 1 ? "one job" : "four jobs");
      // Made anew for each run: objects left by the run with one job would turn the POSTs of the
      // next into Duplicates, and its log would mix into the checks.
      ScriptedRequests requests(jobs, row.unchanged);
      const auto published = publishRow(row, requests);
      // The order counts too: four jobs may finish paths in another order, but must tell them in
      // argument order.
      EXPECT_EQ(published.lines, jobs == 1 ? row.lines : row.lines + row.alsoWithFour);
      // An empty text needs its own check, since find("") succeeds in any string and would let
      // every failure pass.
      if (row.failure.empty()) {
        EXPECT_EQ(published.failure, "");
      } else {
        EXPECT_NE(published.failure.find(row.failure), std::string::npos) << published.failure;
      }
      for (const auto& path : row.stored) {
        EXPECT_EQ(requests.objects().count(path), 1U) << path;
      }
      for (const auto& path : row.notStored) {
        EXPECT_EQ(requests.objects().count(path), 0U) << path;
      }
      // Holds for both runs, so a PUT that only four jobs would send is caught as well.
      for (const auto& made : row.neverAsked) {
        EXPECT_FALSE(contains(requests.log(), made)) << made;
      }
      if (jobs == 4) {
        for (const auto& made : row.logWithFour) {
          // Tells only that the entry is there, not when it was made or how often.
          EXPECT_TRUE(contains(requests.log(), made)) << made;
        }
      }
    }
  }
}

} // namespace
} // namespace dorvs
