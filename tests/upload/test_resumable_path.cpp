// The resumable path against the scripted requests: a file of 10 bytes in chunks of 4, so
// that its PATCHes are 0-4, 4-8 and 8-10, and a HEAD of the object checks it at the end.
#include "files/running_digest.hpp"
#include "http/errors.hpp"
#include "state/upload_record.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>

namespace dorvs {
namespace {

using testing::Ending;
using testing::ScriptedRequests;
using Log = std::vector<std::string>;

// With chunks of 4 the last chunk is a short one of 2 bytes, so the cases also cover an end that
// is not on a chunk's edge.
constexpr std::size_t fileSize = 10;

// Makes a request end in a transport error after the service has stored the first kept bytes of
// it. For example, cutKeeping(2) on PATCH 4-8 leaves the upload at offset 6, which the sender
// learns only by asking with a HEAD.
Ending cutKeeping(std::uint64_t kept) {
  auto made =
      testing::failedWith(std::make_exception_ptr(TransportError(
                              "Recv failure: Connection reset by peer", "https://bucket.test")),
                          "Connection reset by peer");
  made.kept = kept;
  return made;
}

// Gives a response the count of bytes the fake stores before answering, so that a refusal or a
// busy answer can still move the offset.
Ending responseKeeping(Ending made, std::uint64_t kept) {
  made.kept = kept;
  return made;
}

// The offset told and the bytes stored are set apart, so that a service can be scripted whose word
// does not match what it did: offsetResponse(4, 0) for a PATCH from 4 answers with success but
// reports no movement.
Ending offsetResponse(std::uint64_t offset, std::uint64_t kept) {
  return responseKeeping(testing::responded(204, "", {{"upload-offset", std::to_string(offset)}}),
                         kept);
}

// The argument is the text of the Retry-After header, in seconds: "3" shows up in the log as a
// wait of 3000 ms.
Ending busyFor(const char* seconds) {
  return testing::responded(503, "busy", {{"retry-after", seconds}});
}

// Publishes a.bin, 10 bytes, by resumable uploads, with records kept in the working folder.
class ResumablePathTest : public ::testing::Test {
protected:
  ResumablePathTest() { folder_.write("a.bin", fileSize); }

  // Each call makes a new ResumableRun over the same state folder, so a second call with the same
  // requests stands for a later run of the program: it finds the records on disk and the uploads
  // the fake still holds.
  testing::Published publish(ScriptedRequests& requests,
                             const std::vector<std::string>& paths = {"a.bin"}) {
    ResumableSettings settings;
    settings.uploads = ResumableUploads::on;
    settings.chunkSize = 4;
    // The state folder is passed through a made-up environment, so records go under the working
    // folder, where records() and recordedFile() look for them.
    const auto state = (folder_.path() / "state").string();
    ResumableRun run(settings, testing::environmentOf({{"XDG_STATE_HOME", state}}),
                     requests.noticeSink());
    return testing::publishThrough(requests, paths, &run);
  }

  // Removes the records that earlier runs left.
  void forgetRecords() const { std::filesystem::remove_all(folder_.path() / "state"); }

  std::size_t records() const {
    const auto uploads = folder_.path() / "state" / "dorvs" / "uploads";
    // Iterating over a missing folder would throw, and the folder may be missing when no run has
    // kept a record.
    if (!std::filesystem::exists(uploads)) {
      return 0;
    }
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(uploads)) {
      // Other files in the folder are not counted: the extension alone marks a record.
      count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
  }

  // Returns the file identity of the one record kept.
  FileIdentity recordedFile() const {
    const auto uploads = folder_.path() / "state" / "dorvs" / "uploads";
    for (const auto& entry : std::filesystem::directory_iterator(uploads)) {
      if (entry.path().extension() == ".json") {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        // value() makes a record that cannot be parsed fail the test at once instead of comparing
        // as an empty identity.
        return recordFromText(text).value().file;
      }
    }
    return {};
  }

  testing::WorkingFolder folder_;
};

// The requests of an undisturbed run. In these labels "HEAD upload a.bin" asks for the offset of
// an unfinished upload, while "HEAD a.bin" asks for the stored object, which is the check at the
// end.
const Log whole = {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
                   "HEAD a.bin"};

// Each case scripts how some requests end and then compares the whole log, waits included, and the
// notices. After a cut the sender asks for the offset with a HEAD and goes on from there: a cut of
// PATCH 4-8 that kept 2 bytes leads to PATCH 6-8, not to a PATCH from 4.
TEST_F(ResumablePathTest, TriesGoOnFromTheServiceOffsetAsThePolicySays) {
  const struct {
    const char* name;
    // How many tries in a row may move nothing and still be followed by another. The waits between
    // them grow from 1000 ms to 2000 ms unless a Retry-After says otherwise.
    int retries;
    // Endings are used up in order by the requests of their label. Once they are spent, the fake
    // answers by itself, which is why a PATCH that was cut once succeeds when it is sent again.
    std::vector<std::pair<std::string, std::vector<Ending>>> scripts;
    // A wait before a request is part of its label, as in "PATCH a.bin 4-8 after 1000 ms". An
    // entry without it was sent at once, so these lists also pin down which tries cost no wait.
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
       {"a.bin: Connection reset by peer; the service holds all 10 bytes"}},
      {"a short offset goes on to the chunk's edge",
       0,
       {{"PATCH a.bin 0-4", {offsetResponse(2, 2)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 2-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {}},
      {"a passing answer waits as its Retry-After says",
       2,
       {{"PATCH a.bin 4-8", {busyFor("3")}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8 after 3000 ms", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 503; resuming at 4 of 10"}},
      // It costs no retry, and the next waits for its Retry-After.
      {"a passing answer after a try that moved waits for its Retry-After",
       2,
       {{"PATCH a.bin 4-8", {responseKeeping(busyFor("3"), 1)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 5-8 after 3000 ms", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 503; resuming at 5 of 10"}},
      {"an offset conflict is a try to make again",
       1,
       {{"PATCH a.bin 4-8", {testing::responded(409, "Upload-Offset conflict")}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8 after 1000 ms", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 409; resuming at 4 of 10"}},
      // A HEAD that fails is a try that moved nothing, told and asked again after its wait.
      {"a failed HEAD is asked again",
       2,
       {{"PATCH a.bin 4-8", {cutKeeping(0)}}, {"HEAD upload a.bin", {cutKeeping(0)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "HEAD upload a.bin after 1000 ms", "PATCH a.bin 4-8 after 2000 ms", "PATCH a.bin 8-10",
        "HEAD a.bin"},
       {"a.bin: Connection reset by peer; trying again in 1.0 s (1 of 2)",
        "a.bin: Connection reset by peer; resuming at 4 of 10"}},
      {"an upload the service no longer has starts afresh",
       0,
       {{"PATCH a.bin 0-4", {testing::responded(404, "")}}},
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
    // Cuts, waits and fresh starts do not show among the lines; what is told of them goes to the
    // notices.
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.bin"}));
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(requests.log(), c.log);
    EXPECT_EQ(requests.notices(), c.notices);
    EXPECT_EQ(requests.objects().count("a.bin"), 1U);
    // A finished upload leaves no record. The next case depends on it, as it shares the state
    // folder and must begin with a creation.
    EXPECT_EQ(records(), 0U);
  }
}

// When the allowed tries are spent, the way the last one ended decides the result: a cut fails the
// run, while an answer from the service becomes the refusal of the path. In both the record stays,
// unlike after a lasting refusal.
TEST_F(ResumablePathTest, TriesThatMoveNothingEndTheRunWhenNoneIsLeft) {
  // Even with no retry allowed the offset is asked for once, because a PATCH that was cut may have
  // moved it, and a try that moved it costs nothing.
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
       testing::responded(503, "busy"),
       {"Uploading a.bin", "busy"},
       "",
       {},
       once},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves a record on purpose, and with it the next case would open with a HEAD of
    // the upload instead of a creation.
    forgetRecords();
    ScriptedRequests requests(1, UnchangedFiles::send, c.retries);
    // Two endings are enough for the first try and one retry. The cases without retries use up
    // only the first.
    requests.script("PATCH a.bin 0-4", {c.patch, c.patch});
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, c.lines);
    // An empty expected failure means that the run went to its end and the path was refused; its
    // reason then stands among the lines.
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

// The object may be found at the creation or at a later PATCH. At the creation, a second creation
// follows at once. During the upload, the same upload goes on from the offset its HEAD tells, with
// no new creation and no wait.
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
       {{"PATCH a.bin 4-8", {testing::responded(409, "The resource already exists")}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 4-8"}},
      // The upload goes on from the offset its HEAD tells, not from where the try began.
      {"stored during the upload, after a part of the chunk",
       false,
       {{"PATCH a.bin 4-8",
         {responseKeeping(testing::responded(409, "The resource already exists"), 2)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 6-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests requests(1);
    if (c.heldBefore) {
      // The fake refuses the first creation because of this object, hence the two creations at the
      // head of that case's log.
      requests.holdObject("a.bin", "old");
    }
    for (const auto& [label, endings] : c.scripts) {
      requests.script(label, endings);
    }
    const auto published = publish(requests);
    // Wherever the object turned up, the replacement is told with the same line, and told once.
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Uploading a.bin", "File exists, updating a.bin instead"}));
    EXPECT_EQ(published.failure, "");
    // Only the opening of the log is compared with the case. The rest is covered by the last
    // request being the check of the object.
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
  // Two things go wrong in a row: the PATCH tells that the object exists, and the HEAD that should
  // then give the offset is cut.
  requests.script("PATCH a.bin 4-8", {testing::responded(409, "The resource already exists")});
  requests.script("HEAD upload a.bin", {cutKeeping(0)});
  const auto published = publish(requests);
  // The replacement is told before the offset is known, so its line stands although the run then
  // fails.
  EXPECT_EQ(published.lines,
            (std::vector<std::string>{"Uploading a.bin", "File exists, updating a.bin instead"}));
  EXPECT_NE(published.failure.find("Connection reset by peer"), std::string::npos);
  EXPECT_EQ(requests.log(),
            (Log{"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin"}));
  // A notice tells what is tried next; with nothing left to try there is none, and the failure
  // alone carries the reason.
  EXPECT_EQ(requests.notices(), std::vector<std::string>{});
}

// Answers that would be the same on a second try end the path at the first PATCH. The message
// comes from the JSON answer in one case and from a plain text body in the other.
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
        testing::responded(413, "Payload Too Large", {{"content-type", "text/plain"}})},
       {"Uploading a.bin", "Payload Too Large"},
       ""},
      // No object or other bytes at the end: AWholeUploadTheServiceDoesNotHoldIsMadeAgainOnce.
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
    // A refused upload is not worth resuming, so its record goes. A 503 with no tries left keeps
    // its record instead, as TriesThatMoveNothingEndTheRunWhenNoneIsLeft shows.
    EXPECT_EQ(records(), 0U);
  }
}

TEST_F(ResumablePathTest, AFileChangedBetweenChunksStoresNothingAndDeletesTheUpload) {
  // Three retries are allowed so that the log can show that none is spent: a changed file is not a
  // passing failure.
  ScriptedRequests requests(1, UnchangedFiles::send, 3);
  // The action runs as the second chunk starts, when the first has already been stored. Going on
  // from here would join bytes of two versions of the file in one object.
  requests.whenStarted("PATCH a.bin 4-8", [this] {
    // The new text is 10 bytes long, just like the old, so the size alone cannot give the change
    // away.
    std::ofstream((folder_.path() / "a.bin").string(), std::ios::binary) << "changed!!!";
  });
  const auto published = publish(requests);
  EXPECT_NE(published.failure.find("The file changed while it was sent"), std::string::npos)
      << published.failure;
  // PATCH 4-8 had started and stays in the log, but PATCH 8-10 is never sent and the unfinished
  // upload is deleted.
  EXPECT_EQ(requests.log(),
            (Log{"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "DELETE a.bin"}));
  EXPECT_EQ(requests.objects().count("a.bin"), 0U);
  EXPECT_EQ(records(), 0U);
}

// Two paths run together and the earlier one fails while the creation for the later one is under
// way. The creation runs to its end, but no PATCH may follow it.
TEST_F(ResumablePathTest, AFailedPathBeforeAResumableOneStopsItsNextRequest) {
  // (case, how the creation that ran on ends, the records left)
  const struct {
    const char* name;
    // An empty list leaves the creation to the fake, which makes the upload.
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
    // Four jobs let the creation of a.bin go out beside the POST of s.json.
    ScriptedRequests requests(4);
    // The status is a success but the body has no "Key", and that makes s.json fail only once its
    // answer has been read.
    requests.script("POST s.json",
                    {testing::responded(200, "{}", {{"content-type", "application/json"}})});
    requests.script("create a.bin", c.creation);
    const auto published = publish(requests, {"s.json", "a.bin"});
    // a.bin has no line although its creation was sent: the failure of the path before it ends the
    // output there.
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading s.json"}));
    EXPECT_EQ(published.failure, R"(s.json: Expected the answer to have a member "Key".)");
    // The last entry records the attempt to drop the creation: "kept" means it had already gone
    // out and could not be taken back.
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
    // Each script has to end the first run, which gets no retries. To leave an upload whole but
    // unconfirmed takes two endings: PATCH 8-10 stores its 2 bytes and is cut, and the HEAD that
    // would have told offset 10 is cut as well.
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
      // Every byte went out, and only the offset's response was lost: the object is checked.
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
       {"a.bin: the file changed since an earlier run began its upload; starting afresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs use the same requests, so the upload begun by the first is still there for the
    // second to find.
    ScriptedRequests requests(1);
    for (const auto& [label, endings] : c.firstRun) {
      requests.script(label, endings);
    }
    EXPECT_NE(publish(requests).failure, "");
    // Without a record the second run would simply be a first one, and the comparisons below would
    // say nothing about resuming.
    ASSERT_EQ(records(), 1U);
    if (c.changed) {
      // The size stays at 10, so the change has to be noticed by something other than the length.
      folder_.write("a.bin", std::string(fileSize, 'x'));
    }
    // The log goes on through both runs; this mark separates the requests of the second from those
    // of the first.
    const auto before = requests.log().size();
    const auto published = publish(requests);
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.bin"}));
    EXPECT_EQ(
        Log(requests.log().begin() + static_cast<std::ptrdiff_t>(before), requests.log().end()),
        c.log);
    // All notices are compared, not just those of the second run: the first had no try left to
    // announce and so gave none.
    EXPECT_EQ(requests.notices(), c.notices);
    EXPECT_EQ(records(), 0U);
  }
}

TEST_F(ResumablePathTest, ARecordLeadingAwaySendsNothingThereEvenForAChangedFile) {
  // Whoever could write the record may have named another host: not even the DELETE of the
  // upload a changed file leaves behind may go there.
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a changed file" : "the same file");
    forgetRecords();
    folder_.write("a.bin", fileSize);
    ScriptedRequests requests(1);
    requests.script("PATCH a.bin 4-8", {cutKeeping(0)});
    EXPECT_NE(publish(requests).failure, "");
    ASSERT_EQ(records(), 1U);
    const auto uploads = folder_.path() / "state" / "dorvs" / "uploads";
    for (const auto& entry : std::filesystem::directory_iterator(uploads)) {
      if (entry.path().extension() != ".json") {
        continue;
      }
      // Only the location is replaced. The other members stay as the first run wrote them, so the
      // record still fits the file and the location alone can be the reason to set it aside.
      std::ifstream in(entry.path(), std::ios::binary);
      auto record = nlohmann::json::parse(in);
      // The file is closed here because the same path is opened for writing two lines below.
      in.close();
      record["location"] = "http://127.0.0.1:21877/steal";
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << record.dump();
    }
    if (changed) {
      // In this pass there are two reasons not to resume. The expected requests and notice are the
      // same as in the other pass, so the location must be judged before the file's identity.
      folder_.write("a.bin", std::string(fileSize, 'x'));
    }
    const auto before = requests.log().size();
    const auto notices = requests.notices().size();
    const auto published = publish(requests);
    EXPECT_EQ(published.failure, "");
    // The second run has to look like a first one: neither a HEAD nor a DELETE of the recorded
    // upload comes before the new creation.
    EXPECT_EQ(
        Log(requests.log().begin() + static_cast<std::ptrdiff_t>(before), requests.log().end()),
        whole);
    // The notice names scheme, host and port only. The path of the recorded location is left out,
    // and the bucket's port is written although the address used elsewhere has none.
    EXPECT_EQ(
        std::vector<std::string>(requests.notices().begin() + static_cast<std::ptrdiff_t>(notices),
                                 requests.notices().end()),
        (std::vector<std::string>{
            "a.bin: the record of an earlier upload leads to http://127.0.0.1:21877, away "
            "from https://bucket.test:443; starting a new upload"}));
    EXPECT_EQ(records(), 0U);
  }
}

TEST_F(ResumablePathTest, AReplacementFoundBeforeItsRecordIsToldOnce) {
  // The object was found by the question about unchanged files, and the record says the
  // earlier upload replaces it too: one line tells the replacement.
  ScriptedRequests requests(1, UnchangedFiles::skip);
  // The stored bytes differ from those of the file, so the question about unchanged files finds an
  // object but cannot skip the upload.
  requests.holdObject("a.bin", "old");
  // Cuts the first run after the creation, so that its record remains and already tells of a
  // replacement.
  requests.script("PATCH a.bin 4-8", {cutKeeping(0)});
  EXPECT_NE(publish(requests).failure, "");
  ASSERT_EQ(records(), 1U);
  const auto published = publish(requests);
  EXPECT_EQ(published.failure, "");
  EXPECT_EQ(published.lines,
            (std::vector<std::string>{"Uploading a.bin", "File exists, updating a.bin instead"}));
  EXPECT_EQ(records(), 0U);
}

// Runs action at the start of the first request of label only.
std::function<void()> once(std::function<void()> action) {
  // The flag lives inside the lambda, which is why it is mutable. Each copy of the returned
  // function carries its own flag, so one copy should be handed over and used.
  return [action = std::move(action), done = false]() mutable {
    if (!done) {
      done = true;
      action();
    }
  };
}

// When the check at the end finds no object, or one of another size, the upload is deleted and
// made again from its creation. A second bad check fails the run instead of starting a third
// upload.
TEST_F(ResumablePathTest, AWholeUploadTheServiceDoesNotHoldIsMadeAgainOnce) {
  const Log again = {"DELETE a.bin",    "create a.bin",     "PATCH a.bin 0-4",
                     "PATCH a.bin 4-8", "PATCH a.bin 8-10", "HEAD a.bin"};
  // (case, the object held before, the end check's responses, whether the object is lost at
  // every end or the first only, the lines, the failure)
  const struct {
    const char* name;
    bool heldBefore;
    // The responses to the check, in order. A case with one response leaves the second check to
    // the fake, which then answers from the object it really holds.
    std::vector<Ending> checks;
    bool lostEachTime;
    std::vector<std::string> lines;
    std::string failure;
  } cases[] = {
      {"absent, as a HEAD of a missing object is answered",
       false,
       {testing::responded(400, "")},
       false,
       {"Uploading a.bin"},
       ""},
      {"absent, by a 404", false, {testing::responded(404, "")}, false, {"Uploading a.bin"}, ""},
      {"other bytes of an object held before",
       true,
       {testing::responded(200, "", {{"content-length", "9"}})},
       false,
       {"Uploading a.bin", "File exists, updating a.bin instead"},
       ""},
      {"absent twice",
       false,
       {testing::responded(400, ""), testing::responded(400, "")},
       true,
       {"Uploading a.bin"},
       "a.bin: The service holds no object for a.bin after its upload ended"},
      {"other bytes twice",
       false,
       {testing::responded(200, "", {{"content-length", "9"}}),
        testing::responded(200, "", {{"content-length", "9"}})},
       true,
       {"Uploading a.bin"},
       "a.bin: The service holds other bytes than were sent for a.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRequests requests(1);
    if (c.heldBefore) {
      requests.holdObject("a.bin", "old");
    }
    requests.script("HEAD a.bin", c.checks);
    if (!c.heldBefore) {
      // The fake stores the object when the last PATCH ends. Dropping it as the check starts makes
      // its store agree with the scripted answer that the object is missing or wrong.
      auto lose = [&requests] { requests.dropObject("a.bin"); };
      // Losing it once lets the second upload stand. Losing it each time leaves no object at the
      // end, as the count below expects for the cases that fail.
      requests.whenStarted("HEAD a.bin", c.lostEachTime ? std::function<void()>(lose) : once(lose));
    }
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, c.lines);
    EXPECT_EQ(published.failure, c.failure);
    // With an object held before, the log opens with one more creation, the one that was refused.
    // It is taken over from the log itself, so the expected list has 1 + 5 + 6 = 12 entries in
    // that case and 11 in the others.
    Log expected(requests.log().begin(), requests.log().begin() + (c.heldBefore ? 1 : 0));
    expected.insert(expected.end(), whole.begin(), whole.end());
    expected.insert(expected.end(), again.begin(), again.end());
    EXPECT_EQ(requests.log(), expected);
    EXPECT_EQ(requests.objects().count("a.bin"), c.failure.empty() ? 1U : 0U);
    // This holds for the failing cases too: the outcome does not show that a run failed, so it has
    // to be read together with the failure.
    EXPECT_EQ(published.outcome, PublishOutcome::allStored);
    // Nothing is left to resume even after the second bad check, so a later run would begin with a
    // creation.
    EXPECT_EQ(records(), 0U);
  }
}

// Returns the multipart ETag of bytes stored as one part: the MD5 of the part's binary MD5.
std::string onePartEtag(const std::string& bytes) {
  RunningDigest part;
  part.add(0, bytes.data(), bytes.size());
  const auto hex = part.hex();
  std::string binary;
  // Turns the 32 hex digits back into 16 bytes, two digits at a time: "0a" becomes the byte 10.
  // The outer digest is taken over these bytes, and hashing the hex text instead would give
  // another ETag.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    binary += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  RunningDigest ofParts;
  ofParts.add(0, binary.data(), binary.size());
  // The quotes belong to the value of an ETag header, and the number after the dash is the count
  // of parts.
  return '"' + ofParts.hex() + "-1\"";
}

// The check can compare digests only if this run knows where the parts ended. A digest that
// differs then has the upload made again; where the parts are not known, or their count does not
// fit, the size decides alone.
TEST_F(ResumablePathTest, TheEndCheckComparesAMultipartEtagOfThePartsItSawMade) {
  // Chunks of 4 bytes are held and joined until they reach 5 MiB: the 10 bytes are one part.
  const auto right = onePartEtag(testing::patterned(fileSize));
  // Well formed and with the right count of one part, so that nothing but the digest can set it
  // apart from the right one.
  const std::string wrong = "\"0a1b2c3d4e5f60718293a4b5c6d7e8f9-1\"";
  // (case, how an earlier run ended, the ETag at the end, the requests of the run after it)
  const struct {
    const char* name;
    // Where the earlier run was cut decides what is known. After a cut in PATCH 4-8 the service
    // holds 4 bytes sent by that run, so the wrong ETag passes on the size. After a cut in PATCH
    // 0-4 it holds none: this run sends all the bytes, can compare, and uploads again.
    std::optional<std::string> earlierCut; // the PATCH an earlier run was cut in
    std::string etag;
    Log log;
  } cases[] = {
      {"the parts' digest", std::nullopt, right, whole},
      {"another digest of as many parts",
       std::nullopt,
       wrong,
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10", "HEAD a.bin",
        "DELETE a.bin", "create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD a.bin"}},
      {"a number of parts no part size gives", std::nullopt,
       "\"0a1b2c3d4e5f60718293a4b5c6d7e8f9-3\"", whole},
      // Where an earlier run's PATCHes ended is not known: the ETag is taken on the size.
      {"an earlier run's upload",
       "PATCH a.bin 4-8",
       wrong,
       {"HEAD upload a.bin", "PATCH a.bin 4-8", "PATCH a.bin 8-10", "HEAD a.bin"}},
      {"an earlier run's upload that held nothing",
       "PATCH a.bin 0-4",
       wrong,
       {"HEAD upload a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10", "HEAD a.bin",
        "DELETE a.bin", "create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "PATCH a.bin 8-10",
        "HEAD a.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRecords();
    ScriptedRequests requests(1);
    if (c.earlierCut) {
      requests.script(*c.earlierCut, {cutKeeping(0)});
      EXPECT_NE(publish(requests).failure, "");
    }
    const auto before = requests.log().size();
    // The length is right in every case, so only the ETag can turn the check down. One response is
    // scripted: where the upload is made again, its second check is answered by the fake and
    // passes.
    requests.script("HEAD a.bin",
                    {testing::responded(200, "", {{"content-length", "10"}, {"etag", c.etag}})});
    const auto published = publish(requests);
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(
        Log(requests.log().begin() + static_cast<std::ptrdiff_t>(before), requests.log().end()),
        c.log);
    EXPECT_EQ(records(), 0U);
  }
}

// A check without an answer proves nothing about the object, so it is repeated while retries last
// and then fails the run. It never counts as a missing object, which would have the whole file
// sent again.
TEST_F(ResumablePathTest, TheEndCheckIsAskedAgainAndNeverTakenWithoutResponse) {
  // (case, retries, the check's responses, the requests after the last PATCH, the notices,
  // the failure)
  const struct {
    const char* name;
    int retries;
    // In the first case the 503 asks for 3 seconds, which replaces the usual first wait of 1000
    // ms. The cut after it is the second failure in a row and so waits 2000 ms.
    std::vector<Ending> checks;
    Log log;
    std::vector<std::string> notices;
    std::string failure;
  } cases[] = {
      {"answered after a busy answer and a cut",
       2,
       {busyFor("3"), cutKeeping(0)},
       {"HEAD a.bin", "HEAD a.bin after 3000 ms", "HEAD a.bin after 2000 ms"},
       {"a.bin: HTTP 503; trying again in 3.0 s (1 of 2)",
        "a.bin: Connection reset by peer; trying again in 2.0 s (2 of 2)"},
       ""},
      {"a busy answer and no tries left",
       0,
       {busyFor("3")},
       {"HEAD a.bin"},
       {},
       "a.bin: The service did not tell whether it holds a.bin: HTTP 503"},
      {"a cut and no tries left",
       0,
       {cutKeeping(0)},
       {"HEAD a.bin"},
       {},
       "a.bin: Request failed: Recv failure: Connection reset by peer, uri=https://bucket.test"},
      {"a refusal of the question",
       2,
       {testing::responded(403, "")},
       {"HEAD a.bin"},
       {},
       "a.bin: The service did not tell whether it holds a.bin: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRecords();
    ScriptedRequests requests(1, UnchangedFiles::send, c.retries);
    // With the responses used up, the fake answers the next check itself. In the first case that
    // is the third one, and it ends the run well.
    requests.script("HEAD a.bin", c.checks);
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a.bin"}));
    EXPECT_EQ(published.failure, c.failure);
    // Skips the creation and the three PATCHes, the first four requests. Starting without a record
    // is what makes that count hold.
    EXPECT_EQ(Log(requests.log().begin() + 4, requests.log().end()), c.log);
    EXPECT_EQ(requests.notices(), c.notices);
  }
}

// Each case ends without an object, and most of them with retries to spare: an answer that makes
// no sense, or a loss that repeats, is not met by trying until the count runs out.
TEST_F(ResumablePathTest, OffsetsOfNoUseAndLostUploadsEndThePath) {
  // (case, retries, the scripts, the requests, the lines, the failure)
  const struct {
    const char* name;
    int retries;
    // In the case of the low offset, 4 bytes were confirmed and the HEAD then tells 2. That is
    // accepted once, with PATCH 2-4 sent after a wait; when the next HEAD tells 2 again, the run
    // fails with one of its three retries spent.
    std::vector<std::pair<std::string, std::vector<Ending>>> scripts;
    Log log;
    // Where the object exists at every PATCH, the first 409 turns on the replacement at no cost,
    // the second spends the single retry and the third ends the path. The message of the service
    // is then its last line.
    std::vector<std::string> lines;
    // Empty only for the case that ends as a refusal; the others fail the run with a message that
    // names the path twice, once as its prefix.
    std::string failure;
  } cases[] = {
      {"an offset beyond the size after a cut",
       2,
       {{"PATCH a.bin 4-8", {cutKeeping(0)}},
        {"HEAD upload a.bin", {testing::responded(200, "", {{"upload-offset", "11"}})}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin"},
       {"Uploading a.bin"},
       "a.bin: The service told offset 11 for a.bin, beyond its 10 bytes"},
      {"an offset beyond the size in a PATCH's answer",
       2,
       {{"PATCH a.bin 4-8", {offsetResponse(11, 4)}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8"},
       {"Uploading a.bin"},
       "a.bin: The service told offset 11 for a.bin, beyond its 10 bytes"},
      {"an offset below the one confirmed, twice in a row",
       3,
       {{"PATCH a.bin 4-8", {cutKeeping(0)}},
        {"PATCH a.bin 2-4", {cutKeeping(0)}},
        {"HEAD upload a.bin",
         {testing::responded(200, "", {{"upload-offset", "2"}}),
          testing::responded(200, "", {{"upload-offset", "2"}})}}},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "PATCH a.bin 2-4 after 1000 ms", "HEAD upload a.bin"},
       {"Uploading a.bin"},
       "a.bin: The service told offset 2 for a.bin twice in a row, below the 4 it had confirmed"},
      {"the upload lost twice",
       3,
       {{"PATCH a.bin 0-4", {testing::responded(404, ""), testing::responded(404, "")}}},
       {"create a.bin", "PATCH a.bin 0-4", "create a.bin", "PATCH a.bin 0-4"},
       {"Uploading a.bin"},
       "a.bin: The service lost the upload of a.bin again"},
      {"the object exists at every PATCH, with upsert on",
       1,
       {{"PATCH a.bin 0-4",
         {testing::responded(409, "The resource already exists"),
          testing::responded(409, "The resource already exists"),
          testing::responded(409, "The resource already exists")}}},
       {"create a.bin", "PATCH a.bin 0-4", "HEAD upload a.bin", "PATCH a.bin 0-4",
        "HEAD upload a.bin", "PATCH a.bin 0-4 after 1000 ms", "HEAD upload a.bin"},
       {"Uploading a.bin", "File exists, updating a.bin instead", "The resource already exists"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRecords();
    ScriptedRequests requests(1, UnchangedFiles::send, c.retries);
    for (const auto& [label, endings] : c.scripts) {
      requests.script(label, endings);
    }
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, c.lines);
    EXPECT_EQ(published.failure, c.failure);
    EXPECT_EQ(requests.log(), c.log);
    EXPECT_EQ(requests.objects().count("a.bin"), 0U);
  }
}

TEST_F(ResumablePathTest, BytesResentAfterALossAreNoProgress) {
  // The service keeps chunk 1, then loses it at each cut of chunk 2: the chunk sent again
  // confirms nothing beyond what was confirmed, so the cuts count as tries in a row.
  ScriptedRequests requests(1, UnchangedFiles::send, 1);
  // Both answers tell offset 4, but the second adds no bytes: the fake still has those of the
  // first, and only the scripted HEADs claim they were lost.
  requests.script("PATCH a.bin 0-4", {offsetResponse(4, 4), offsetResponse(4, 0)});
  requests.script("PATCH a.bin 4-8", {cutKeeping(0), cutKeeping(0)});
  // Each HEAD comes after a cut of PATCH 4-8 and sends the upload back to the start.
  requests.script("HEAD upload a.bin", {testing::responded(200, "", {{"upload-offset", "0"}}),
                                        testing::responded(200, "", {{"upload-offset", "0"}})});
  const auto published = publish(requests);
  EXPECT_NE(published.failure.find("Connection reset by peer"), std::string::npos);
  // The retry is spent before the second PATCH 0-4. Its answer of 4 does not pass the 4 confirmed
  // earlier, so the retry is not given back and the second cut finds none left. Measured against
  // the offset of 0 it started from, it would count as progress, and this exchange could go on
  // without end.
  EXPECT_EQ(requests.log(),
            (Log{"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
                 "PATCH a.bin 0-4 after 1000 ms", "PATCH a.bin 4-8", "HEAD upload a.bin"}));
  EXPECT_EQ(
      requests.notices(),
      (std::vector<std::string>{"a.bin: Connection reset by peer; resuming at 0 of 10",
                                "a.bin: Connection reset by peer; no tries left (1 tried again)"}));
}

// Here the HEAD after the 409 is answered, but without an offset to use. With retries left it is
// asked again after a wait; with none, the answer is told as a refusal, where a HEAD that was cut
// fails the run.
TEST_F(ResumablePathTest, AnOffsetOfNoUseAfterTheObjectAppearedIsToldAsTheHeadFailed) {
  // (retries, the HEADs of the upload that tell no offset, the requests, the notices, the
  // lines)
  const struct {
    int retries;
    // An error status and a success without the upload-offset header count alike. In the last case
    // the one waits 1000 ms and the other 2000 ms, and the third HEAD, answered by the fake, tells
    // offset 4.
    std::vector<Ending> heads;
    Log log;
    std::vector<std::string> notices;
    std::vector<std::string> lines;
  } cases[] = {
      {0,
       {testing::responded(500, "busy")},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin"},
       {},
       {"Uploading a.bin", "File exists, updating a.bin instead", "busy"}},
      {1,
       {testing::responded(500, "busy")},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "HEAD upload a.bin after 1000 ms", "PATCH a.bin 4-8", "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 500; trying again in 1.0 s (1 of 1)"},
       {"Uploading a.bin", "File exists, updating a.bin instead"}},
      {2,
       {testing::responded(500, "busy"), testing::responded(200, "")},
       {"create a.bin", "PATCH a.bin 0-4", "PATCH a.bin 4-8", "HEAD upload a.bin",
        "HEAD upload a.bin after 1000 ms", "HEAD upload a.bin after 2000 ms", "PATCH a.bin 4-8",
        "PATCH a.bin 8-10", "HEAD a.bin"},
       {"a.bin: HTTP 500; trying again in 1.0 s (1 of 2)",
        "a.bin: HTTP 200 without an offset; trying again in 2.0 s (2 of 2)"},
       {"Uploading a.bin", "File exists, updating a.bin instead"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    forgetRecords();
    ScriptedRequests requests(1, UnchangedFiles::send, c.retries);
    // The single 409 comes after the first chunk was stored, so there is an offset to learn before
    // the upload can go on as a replacement.
    requests.script("PATCH a.bin 4-8", {testing::responded(409, "The resource already exists")});
    requests.script("HEAD upload a.bin", c.heads);
    const auto published = publish(requests);
    EXPECT_EQ(published.lines, c.lines);
    EXPECT_EQ(published.failure, "");
    // The PATCH after a HEAD that succeeds carries no wait of its own, since the failed HEADs have
    // been waited for already.
    EXPECT_EQ(requests.log(), c.log);
    EXPECT_EQ(requests.notices(), c.notices);
  }
}

// The notice has to name what was wrong with an answer even when its status was a success: an
// offset that did not move is told with both offsets, and a missing one is told as missing.
TEST_F(ResumablePathTest, NoticesSayWhatTheServiceRespondedWrong) {
  // (case, the script, the notices)
  const struct {
    const char* name;
    std::pair<std::string, Ending> script;
    std::vector<std::string> notices;
  } cases[] = {
      {"every byte arrived and the answer was lost",
       {"PATCH a.bin 8-10", cutKeeping(2)},
       {"a.bin: Connection reset by peer; the service holds all 10 bytes"}},
      {"an offset that moved nothing",
       {"PATCH a.bin 4-8", offsetResponse(4, 0)},
       {"a.bin: HTTP 204 with offset 4 for a PATCH from 4; resuming at 4 of 10"}},
      {"no offset at all",
       {"PATCH a.bin 4-8", responseKeeping(testing::responded(204, ""), 0)},
       {"a.bin: HTTP 204 without an offset; resuming at 4 of 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two 204 answers that move nothing need this one retry. The cut that kept the last 2
    // bytes does not, because it moved the offset from 8 to 10.
    ScriptedRequests requests(1, UnchangedFiles::send, 1);
    requests.script(c.script.first, {c.script.second});
    const auto published = publish(requests);
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(requests.notices(), c.notices);
  }
}

TEST_F(ResumablePathTest, ATextRefusalLosesItsLineBreak) {
  ScriptedRequests requests(1);
  // The body is plain text that ends in a line break. Passed on as it is, the break would become
  // part of the line told for the path.
  requests.script("PATCH a.bin 0-4", {testing::responded(413, "Maximum size exceeded\n",
                                                         {{"content-type", "text/plain"}})});
  const auto published = publish(requests);
  EXPECT_EQ(published.lines,
            (std::vector<std::string>{"Uploading a.bin", "Maximum size exceeded"}));
}

// The counterpart of a creation that had already gone out: here the request of the later path has
// not been sent when the earlier path fails, so it is dropped and the run need not wait for it.
TEST_F(ResumablePathTest, AFailedPathDropsTheUnsentChunkOfALaterOneAtOnce) {
  folder_.write("s.json", "{}");
  ScriptedRequests requests(4);
  requests.script("POST s.json",
                  {testing::responded(200, "{}", {{"content-type", "application/json"}}, 3)});
  // Marked as unsent, so that the attempt to drop it succeeds and the log says "dropped" instead
  // of "kept".
  requests.script("PATCH a.bin 0-4", {testing::at(50, testing::unsent(offsetResponse(4, 4)))});
  const auto published = publish(requests, {"s.json", "a.bin"});
  EXPECT_EQ(published.failure, R"(s.json: Expected the answer to have a member "Key".)");
  EXPECT_EQ(requests.log(), (Log{"POST s.json", "create a.bin", "PATCH a.bin 0-4",
                                 "drop if unsent PATCH a.bin 0-4: dropped"}));
  // A request that was dropped must also be taken off the count of those in flight.
  EXPECT_EQ(requests.inFlight(), 0U);
}

// Both cases cut the first run after 4 bytes and differ in what the second finds: a record that
// says the upload replaces an object, or a file that was rewritten in between.
TEST_F(ResumablePathTest, AResumedReplacementIsToldAndAChangedFileNoticed) {
  // (case, what changes between the runs, the second run's lines and notices)
  const struct {
    const char* name;
    bool heldBefore;
    bool rewritten;
    std::vector<std::string> lines;
    std::vector<std::string> notices;
  } cases[] = {
      {"a resumed replacement",
       true,
       false,
       {"Uploading a.bin", "File exists, updating a.bin instead"},
       {"a.bin: resuming an earlier upload at 4 of 10"}},
      // Only the status change time tells the file was written: its mtime is set back.
      {"a file rewritten with its time set back",
       false,
       true,
       {"Uploading a.bin"},
       {"a.bin: the file changed since an earlier run began its upload; starting afresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRecords();
    // Puts the first bytes back, as a case that rewrites the file leaves other ones behind.
    folder_.write("a.bin", fileSize);
    // A file made by a checkout or an unpacking: its mtime is older than its change time.
    std::filesystem::last_write_time(folder_.path() / "a.bin",
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(1));
    ScriptedRequests requests(1);
    if (c.heldBefore) {
      requests.holdObject("a.bin", "old");
    }
    requests.script("PATCH a.bin 4-8", {cutKeeping(0)});
    EXPECT_NE(publish(requests).failure, "");
    ASSERT_EQ(records(), 1U);
    // Each of the file's times is kept in its own place.
    struct stat status {};
    ASSERT_EQ(::stat((folder_.path() / "a.bin").c_str(), &status), 0);
    // The file's mtime was set an hour back, so it differs from the change time. Had both been
    // equal, a record that mixed them up would still compare as the same.
    EXPECT_EQ(recordedFile(), identityOf(status));
    if (c.rewritten) {
      const auto path = folder_.path() / "a.bin";
      // The time is read before the write and put back after it, so size and mtime match the
      // record again. The change time cannot be set this way: both the write and the setting of
      // the mtime move it on.
      const auto modified = std::filesystem::last_write_time(path);
      folder_.write("a.bin", std::string(fileSize, 'x'));
      std::filesystem::last_write_time(path, modified);
    }
    const auto before = requests.notices().size();
    const auto published = publish(requests);
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(published.lines, c.lines);
    // Only the notices of the second run are compared, from the mark taken just before it.
    EXPECT_EQ(
        std::vector<std::string>(requests.notices().begin() + static_cast<std::ptrdiff_t>(before),
                                 requests.notices().end()),
        c.notices);
    // The object must equal the file as it is now. For the rewritten file that means ten times x,
    // with none of the 4 bytes that the first run had stored.
    EXPECT_EQ(
        requests.objects().at("a.bin"), folder_.path().empty() ? "" : [&] {
          std::ifstream in((folder_.path() / "a.bin").string(), std::ios::binary);
          return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }());
  }
}

} // namespace
} // namespace dorvs
