// A dry run against the scripted requests: what it tells of each path, that it sends nothing,
// and the key it proves first.
#include "storage/errors.hpp"
#include "tests/support/environment.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace dorvs {
namespace {

using testing::ScriptedRequests;

constexpr auto dryRun = PublicationMode::dryRun;

// Returns whether a request of the log could store, make or remove anything.
bool changesSomething(const std::string& request) {
  return request.rfind("LIST ", 0) != 0 && request.rfind("HEAD ", 0) != 0;
}

TEST(DryRunTest, TellsWhatWouldGoSendingNothingAndGoesOnPastAPathThatWouldNot) {
  const testing::WorkingFolder folder;
  folder.write("same.json", "{}");
  folder.write("changed.json", "{\"v\":2}");
  folder.write("new.json", "{}");
  std::filesystem::create_directory(folder.path() / "sub");
  const std::vector<std::string> paths = {"same.json",    "../x.json", "missing.json",
                                          "changed.json", "sub",       "new.json"};
  // (skipping unchanged files or not; what the paths after the refusals tell)
  const struct {
    UnchangedFiles unchanged;
    std::string same;
  } cases[] = {
      {UnchangedFiles::skip, "Unchanged same.json"},
      // Without the skip, each path is asked with HEAD and an object found would be replaced.
      {UnchangedFiles::send, "Would replace same.json"},
  };
  for (const auto& c : cases) {
    for (const int jobs : {1, 4}) {
      SCOPED_TRACE(c.same + " jobs " + std::to_string(jobs));
      ScriptedRequests requests(jobs, c.unchanged);
      requests.holdObject("same.json", "{}");
      requests.holdObject("changed.json", "{\"v\":1}");
      const auto held = requests.objects();
      const auto published = testing::publishThrough(requests, paths, nullptr, nullptr, dryRun);
      EXPECT_EQ(published.failure, "");
      EXPECT_EQ(published.outcome, PublishOutcome::someRefused);
      ASSERT_EQ(published.lines.size(), 6U);
      EXPECT_EQ(published.lines[0], c.same);
      EXPECT_EQ(published.lines[1], OutsideBucketError("../x.json").what());
      EXPECT_EQ(published.lines[2].rfind("Cannot read missing.json: ", 0), 0U)
          << published.lines[2];
      EXPECT_EQ(published.lines[3], "Would replace changed.json");
      EXPECT_EQ(published.lines[4].rfind("Cannot read sub: ", 0), 0U) << published.lines[4];
      EXPECT_EQ(published.lines[5], "Would upload new.json");
      ASSERT_FALSE(requests.log().empty());
      EXPECT_EQ(requests.log().front(), "LIST  limit 1"); // the key, before any path
      for (const auto& request : requests.log()) {
        EXPECT_FALSE(changesSomething(request)) << request;
      }
      EXPECT_EQ(requests.objects(), held);
    }
  }
  // Every path would go: the run succeeds.
  ScriptedRequests requests(1);
  EXPECT_EQ(testing::publishThrough(requests, {"new.json"}, nullptr, nullptr, dryRun).outcome,
            PublishOutcome::allStored);
}

TEST(DryRunTest, AFileOverTheChunkStartsNoResumableUploadAndMakesNoRecord) {
  const testing::WorkingFolder folder;
  folder.write("big.bin", 10);
  folder.write("old.bin", 10);
  ResumableSettings settings;
  settings.uploads = ResumableUploads::on;
  settings.chunkSize = 4; // both files would go by resumable uploads
  const auto state = folder.path() / "state";
  for (const auto unchanged : {UnchangedFiles::skip, UnchangedFiles::send}) {
    for (const int jobs : {1, 4}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs));
      ScriptedRequests requests(jobs, unchanged);
      requests.holdObject("old.bin", "an earlier version");
      ResumableRun run(settings, testing::environmentOf({{"XDG_STATE_HOME", state.string()}}),
                       requests.noticeSink());
      const auto published =
          testing::publishThrough(requests, {"big.bin", "old.bin"}, &run, nullptr, dryRun);
      EXPECT_EQ(published.failure, "");
      EXPECT_EQ(published.lines,
                (std::vector<std::string>{"Would upload big.bin", "Would replace old.bin"}));
      for (const auto& request : requests.log()) {
        EXPECT_FALSE(changesSomething(request) || request.rfind("HEAD upload ", 0) == 0) << request;
      }
      EXPECT_FALSE(std::filesystem::exists(state));
    }
  }
}

TEST(DryRunTest, AKeyTheServiceRefusesEndsTheRunBeforeAnyPath) {
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  const auto refused = testing::refusedWith(403, "Unauthorized", "Invalid key or token");
  const std::string told = "Invalid key or token; check DORVS_API_KEY and DORVS_BASE_URL";
  const std::vector<std::string> onePath = {"a.json"};
  // (list-v2 offered; the listing's end; the failure told; the requests made; the paths)
  const struct {
    bool listV2;
    testing::Ending end;
    std::string failure;
    std::vector<std::string> log;
    std::vector<std::string> paths;
  } cases[] = {
      {true, refused, told, {"LIST  limit 1"}, onePath},
      {false, refused, told, {"LIST  limit 1", "LIST by offset  from 0 limit 1"}, onePath},
      // A fault that may pass is no word on the key: it is told as it is.
      {true,
       testing::refusedWith(503, "Unavailable", "Try later"),
       "Try later",
       {"LIST  limit 1"},
       onePath},
      // With no paths at all, the key is still proved.
      {true, refused, told, {"LIST  limit 1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    ScriptedRequests requests(4, UnchangedFiles::skip);
    if (!c.listV2) {
      requests.withoutListV2();
    }
    requests.script(c.log.back(), {c.end});
    const auto published = testing::publishThrough(requests, c.paths, nullptr, nullptr, dryRun);
    EXPECT_EQ(published.failure, c.failure);
    EXPECT_TRUE(published.lines.empty());
    EXPECT_EQ(requests.log(), c.log);
  }
}

} // namespace
} // namespace dorvs
