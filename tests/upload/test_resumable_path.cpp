// The resumable path against the scripted requests: a file of 10 bytes in chunks of 4, so
// that its PATCHes are 0-4, 4-8 and 8-10, and a HEAD of the object checks it at the end.
#include "http/errors.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace dorvs {
namespace {

using testing::Ending;
using testing::ScriptedRequests;
using Log = std::vector<std::string>;

constexpr std::size_t fileSize = 10;

Ending cutKeeping(std::uint64_t kept) {
  auto made =
      testing::failedWith(std::make_exception_ptr(TransportError(
                              "Recv failure: Connection reset by peer", "https://bucket.test")),
                          "Connection reset by peer");
  made.kept = kept;
  return made;
}

Ending answerKeeping(Ending made, std::uint64_t kept) {
  made.kept = kept;
  return made;
}

Ending offsetAnswer(std::uint64_t offset, std::uint64_t kept) {
  return answerKeeping(testing::answered(204, "", {{"upload-offset", std::to_string(offset)}}),
                       kept);
}

Ending busyFor(const char* seconds) {
  return testing::answered(503, "busy", {{"retry-after", seconds}});
}

// Publishes a.bin, 10 bytes, by resumable uploads, with records kept in the working folder.
class ResumablePathTest : public ::testing::Test {
protected:
  ResumablePathTest() { folder_.write("a.bin", fileSize); }

  testing::Published publish(ScriptedRequests& requests,
                             const std::vector<std::string>& paths = {"a.bin"}) {
    ResumableSettings settings;
    settings.uploads = ResumableUploads::on;
    settings.chunkSize = 4;
    const auto state = (folder_.path() / "state").string();
    ResumableRun run(
        settings,
        [state](const std::string& name) -> std::optional<std::string> {
          if (name == "XDG_STATE_HOME") {
            return state;
          }
          return std::nullopt;
        },
        requests.noticeSink());
    return testing::publishThrough(requests, paths, &run);
  }

  // Removes the records that earlier runs left.
  void forgetRecords() const { std::filesystem::remove_all(folder_.path() / "state"); }

  std::size_t records() const {
    const auto uploads = folder_.path() / "state" / "dorvs" / "uploads";
    if (!std::filesystem::exists(uploads)) {
      return 0;
    }
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(uploads)) {
      count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
  }

  testing::WorkingFolder folder_;
};

const Log whole = {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
                   "HEAD a.bin"};

TEST_F(ResumablePathTest, TriesGoOnFromTheServiceOffsetAsThePolicySays) {
  const struct {
    const char* name;
    int retries;
    std::vector<std::pair<std::string, std::vector<Ending>>> scripts;
    Log log;
    std::vector<std::string> notices;
  } cases[] = {
      {"a whole run", 0, {}, whole, {}},
      // A try that moved the offset costs nothing and waits nothing.
      {"a cut kept in part",
       0,
       {{"PATCH a.bin 4-8", {cutKeeping(2)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 6-8", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: Connection reset by peer; resuming at 6 of 10"}},
      {"a cut that kept nothing spends a retry and waits",
       1,
       {{"PATCH a.bin 4-8", {cutKeeping(0)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8 after 1000 ms", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: Connection reset by peer; resuming at 4 of 10"}},
      // Only tries in a row that moved nothing count: this one waits as a first.
      {"a try that moved nothing after one that moved",
       1,
       {{"PATCH a.bin 4-8", {cutKeeping(2)}}, {"PATCH a.bin 6-8", {cutKeeping(0)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 6-8", "HEAD upload a.bin", "PATCH a.bin 6-8 after 1000 ms", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {"a.bin: Connection reset by peer; resuming at 6 of 10",
        "a.bin: Connection reset by peer; resuming at 6 of 10"}},
      // A try that moved the offset ends the run of tries that moved nothing: each
      // spends the first retry again.
      {"tries that moved nothing, apart",
       1,
       {{"PATCH a.bin 4-8", {cutKeeping(0)}}, {"PATCH a.bin 8-10", {cutKeeping(0)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8 after 1000 ms", "PATCH a.bin 8-10", "HEAD upload a.bin",
        "PATCH a.bin 8-10 after 1000 ms", "HEAD a.bin"},
       {"a.bin: Connection reset by peer; resuming at 4 of 10",
        "a.bin: Connection reset by peer; resuming at 8 of 10"}},
      // The HEAD finds every byte stored: the object is checked, with no PATCH more.
      {"a cut that kept the last byte",
       0,
       {{"PATCH a.bin 8-10", {cutKeeping(2)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD upload a.bin", "HEAD a.bin"},
       {"a.bin: Connection reset by peer; resuming at 10 of 10"}},
      {"a short offset goes on to the chunk's edge",
       0,
       {{"PATCH a.bin 0-4", {offsetAnswer(2, 2)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 2-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {}},
      {"a passing answer waits as its Retry-After says",
       2,
       {{"PATCH a.bin 4-8", {busyFor("3")}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8 after 3000 ms", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 503; resuming at 4 of 10"}},
      {"a passing answer after a try that moved ignores its Retry-After",
       2,
       {{"PATCH a.bin 4-8", {answerKeeping(busyFor("3"), 1)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 5-8", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 503; resuming at 5 of 10"}},
      {"an offset conflict is a try to make again",
       1,
       {{"PATCH a.bin 4-8", {testing::answered(409, "Upload-Offset conflict")}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8 after 1000 ms", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 409; resuming at 4 of 10"}},
      // A HEAD that fails is asked again without a notice, after the next wait.
      {"a failed HEAD is asked again",
       2,
       {{"PATCH a.bin 4-8", {cutKeeping(0)}}, {"HEAD upload a.bin", {cutKeeping(0)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "HEAD upload a.bin after 1000 ms", "PATCH a.bin 4-8 after 2000 ms", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {"a.bin: Connection reset by peer; resuming at 4 of 10"}},
      {"an upload the service no longer has starts afresh",
       0,
       {{"PATCH a.bin 0-4", {testing::answered(404, "")}}},
       {"create a.bin", "PATCH a.bin 0-4", "create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8",
        "PATCH a.bin 8-10", "HEAD a.bin"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests requests(1, UnchangedFiles::send, c.retries);
    for (const auto& [label, endings] : c.scripts) {
      requests.script(label, endings);
    }
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.bin"}));
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(requests.log(), c.log);
    EXPECT_EQ(requests.notices(), c.notices);
    EXPECT_EQ(requests.objects().count("a.bin"), 1U);
    EXPECT_EQ(records(), 0U);
  }
}

TEST_F(ResumablePathTest, TriesThatMoveNothingEndTheRunWhenNoneIsLeft) {
  const Log once = {"create a.bin", "PATCH a.bin 0-4", "HEAD upload a.bin"};
  // (case, retries, how each try ends, the lines, the failure, the notices, the requests)
  const struct {
    const char* name;
    int retries;
    Ending patch;
    std::vector<std::string> lines;
    std::string failure;
    std::vector<std::string> notices;
    Log log;
  } cases[] = {
      {"a cut", 0, cutKeeping(0), {"Uploading a.bin"}, "Connection reset by peer", {}, once},
      {"a cut, tried again",
       1,
       cutKeeping(0),
       {"Uploading a.bin"},
       "Connection reset by peer",
       {"a.bin: Connection reset by peer; resuming at 0 of 10",
        "a.bin: Connection reset by peer; no tries left (1 tried again)"},
       {"create a.bin", "PATCH a.bin 0-4", "HEAD upload a.bin", "PATCH a.bin 0-4 after 1000 ms",
        "HEAD upload a.bin"}},
      // The service's last word stands as the path's refusal, and the upload stays to resume.
      {"a passing answer",
       0,
       testing::answered(503, "busy"),
       {"Uploading a.bin", "busy"},
       "",
       {},
       once},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRecords();
    ScriptedRequests requests(1, UnchangedFiles::send, c.retries);
    requests.script("PATCH a.bin 0-4", {c.patch, c.patch});
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, c.lines);
    if (c.failure.empty()) {
      EXPECT_EQ(published.failure, "");
    } else {
      EXPECT_NE(published.failure.find(c.failure), std::string::npos) << published.failure;
    }
    EXPECT_EQ(requests.notices(), c.notices);
    EXPECT_EQ(requests.log(), c.log);
    EXPECT_EQ(requests.objects().count("a.bin"), 0U);
    EXPECT_EQ(records(), 1U); // a later run resumes it
  }
}

TEST_F(ResumablePathTest, AnObjectThatExistsIsReplacedWithUpsert) {
  // (case, the script, the requests up to the first PATCH after the object is known)
  const struct {
    const char* name;
    bool heldBefore;
    std::vector<std::pair<std::string, std::vector<Ending>>> scripts;
    Log log;
  } cases[] = {
      {"held before the upload", true, {}, {"create a.bin", "create a.bin", "PATCH a.bin 0-4"}},
      {"stored during the upload",
       false,
       {{"PATCH a.bin 4-8", {testing::answered(409, "The resource already exists")}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8"}},
      // The upload goes on from the offset its HEAD tells, not from where the try began.
      {"stored during the upload, after a part of the chunk",
       false,
       {{"PATCH a.bin 4-8",
         {answerKeeping(testing::answered(409, "The resource already exists"), 2)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 6-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests requests(1);
    if (c.heldBefore) {
      requests.holdObject("a.bin", "old");
    }
    for (const auto& [label, endings] : c.scripts) {
      requests.script(label, endings);
    }
    const auto published = publish(requests);
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Uploading a.bin", "File exists, updating a.bin instead"}));
    EXPECT_EQ(published.failure, "");
    const Log head(requests.log().begin(),
                   requests.log().begin() + static_cast<std::ptrdiff_t>(c.log.size()));
    EXPECT_EQ(head, c.log);
    EXPECT_EQ(requests.log().back(), "HEAD a.bin");
    EXPECT_EQ(requests.objects().count("a.bin"), 1U);
  }
}

TEST_F(ResumablePathTest, AnOffsetOfNoUseAfterTheObjectAppearedIsMetAsAFailedTry) {
  // With no tries left, the failure of that HEAD ends the run.
  ScriptedRequests requests(1);
  requests.script("PATCH a.bin 4-8", {testing::answered(409, "The resource already exists")});
  requests.script("HEAD upload a.bin", {cutKeeping(0)});
  const auto published = publish(requests);
  EXPECT_EQ(published.lines,
            (std::vector<std::string>{"Uploading a.bin", "File exists, updating a.bin instead"}));
  EXPECT_NE(published.failure.find("Connection reset by peer"), std::string::npos);
  EXPECT_EQ(requests.log(),
            (Log{"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin"}));
  EXPECT_EQ(requests.notices(), std::vector<std::string>{});
}

TEST_F(ResumablePathTest, ARefusalOrOtherBytesEndThePath) {
  const struct {
    const char* name;
    std::pair<std::string, Ending> script;
    std::vector<std::string> lines;
    std::string failure;
  } cases[] = {
      {"a refused PATCH",
       {"PATCH a.bin 0-4",
        testing::refusedWith(403, "Unauthorized", "new row violates row-level security policy")},
       {"Uploading a.bin", "new row violates row-level security policy"},
       ""},
      {"a PATCH too large",
       {"PATCH a.bin 0-4",
        testing::answered(413, "Payload Too Large", {{"content-type", "text/plain"}})},
       {"Uploading a.bin", "Payload Too Large"},
       ""},
      {"no object after the last chunk",
       {"HEAD a.bin", testing::answered(404, "")},
       {"Uploading a.bin"},
       "The service holds other bytes than were sent for a.bin"},
      {"other bytes after the last chunk",
       {"HEAD a.bin", testing::answered(200, "", {{"content-length", "9"}})},
       {"Uploading a.bin"},
       "The service holds other bytes than were sent for a.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests requests(1);
    requests.script(c.script.first, {c.script.second});
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, c.lines);
    EXPECT_EQ(published.failure, c.failure);
    EXPECT_EQ(published.outcome,
              c.failure.empty() ? PublishOutcome::someRefused : PublishOutcome::allStored);
    EXPECT_EQ(records(), 0U);
  }
}

TEST_F(ResumablePathTest, AFileChangedBetweenChunksStoresNothingAndDeletesTheUpload) {
  ScriptedRequests requests(1, UnchangedFiles::send, 3);
  requests.whenStarted("PATCH a.bin 4-8", [this] {
    std::ofstream((folder_.path() / "a.bin").string(), std::ios::binary) << "changed!!!";
  });
  const auto published = publish(requests);
  EXPECT_NE(published.failure.find("The file changed while it was sent"), std::string::npos)
      << published.failure;
  EXPECT_EQ(requests.log(),
            (Log{"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "DELETE a.bin"}));
  EXPECT_EQ(requests.objects().count("a.bin"), 0U);
  EXPECT_EQ(records(), 0U);
}

TEST_F(ResumablePathTest, AFailedPathBeforeAResumableOneStopsItsNextRequest) {
  // (case, how the creation that ran on ends, the records left)
  const struct {
    const char* name;
    std::vector<Ending> creation;
    std::size_t records;
  } cases[] = {
      {"an upload made", {}, 1}, // made before the stop, for a later run
      // Refused after the failure, it stored nothing, and so is not told.
      {"a creation refused",
       {testing::refusedWith(403, "Unauthorized", "new row violates row-level security policy")},
       0},
  };
  folder_.write("s.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRecords();
    ScriptedRequests requests(4);
    requests.script("POST s.json",
                    {testing::answered(200, "{}", {{"content-type", "application/json"}})});
    requests.script("create a.bin", c.creation);
    const auto published = publish(requests, {"s.json", "a.bin"});
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading s.json"}));
    EXPECT_EQ(published.failure, R"(Expected the answer to have a member "Key".)");
    EXPECT_EQ(requests.log(),
              (Log{"POST s.json", "create a.bin", "drop if unsent create a.bin: kept"}));
    EXPECT_EQ(records(), c.records);
  }
}

TEST_F(ResumablePathTest, ALaterRunResumesTheRecordOrStartsAfreshForAnotherFile) {
  // (case, how the first run ends, whether the file changes between the runs, the second
  // run's requests and notices)
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::vector<Ending>>> firstRun;
    bool changed;
    Log log;
    std::vector<std::string> notices;
  } cases[] = {
      {"the same file",
       {{"PATCH a.bin 4-8", {cutKeeping(0)}}},
       false,
       {"HEAD upload a.bin", "PATCH a.bin 4-8", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: resuming an earlier upload at 4 of 10"}},
      // An upload that holds no byte yet is resumed all the same, and told as resumed.
      {"an upload that holds nothing",
       {{"PATCH a.bin 0-4", {cutKeeping(0)}}},
       false,
       {"HEAD upload a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {"a.bin: resuming an earlier upload at 0 of 10"}},
      // Every byte went out, and only the offset's answer was lost: the object is checked.
      {"an upload found whole",
       {{"PATCH a.bin 8-10", {cutKeeping(2)}}, {"HEAD upload a.bin", {cutKeeping(0)}}},
       false,
       {"HEAD upload a.bin", "HEAD a.bin"},
       {}},
      {"a changed file",
       {{"PATCH a.bin 4-8", {cutKeeping(0)}}},
       true,
       {"DELETE a.bin", "create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests requests(1);
    for (const auto& [label, endings] : c.firstRun) {
      requests.script(label, endings);
    }
    EXPECT_NE(publish(requests).failure, "");
    ASSERT_EQ(records(), 1U);
    if (c.changed) {
      folder_.write("a.bin", std::string(fileSize, 'x'));
    }
    const auto before = requests.log().size();
    const auto published = publish(requests);
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.bin"}));
    EXPECT_EQ(
        Log(requests.log().begin() + static_cast<std::ptrdiff_t>(before), requests.log().end()),
        c.log);
    EXPECT_EQ(requests.notices(), c.notices);
    EXPECT_EQ(records(), 0U);
  }
}

} // namespace
} // namespace dorvs
