// The publication's order and its refusals against the scripted requests, with several jobs.
#include "storage/errors.hpp"
#include "tests/upload/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace dorvs {
namespace {

using testing::ScriptedRequests;

TEST(PublicationTest, PathsNamingOneObjectGoInTheirOrder) {
  // Sent together, any of the six could create the object and the others be told it
  // exists; one after the other, the first creates it and each later one replaces it.
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  ScriptedRequests requests(8);
  const auto published = testing::publishThrough(requests, std::vector<std::string>(6, "a.json"));
  std::vector<std::string> expected = {"Uploading a.json"};
  std::vector<std::string> sent = {"POST a.json"};
  for (int later = 0; later < 5; ++later) {
    expected.insert(expected.end(), {"Uploading a.json", "File exists, updating a.json instead"});
    sent.insert(sent.end(), {"POST a.json", "PUT a.json"});
  }
  EXPECT_EQ(published.lines, expected);
  EXPECT_EQ(requests.log(), sent);
  EXPECT_EQ(requests.mostInFlight(), 1U); // never two at once
}

TEST(PublicationTest, AFileThatCannotBeReadEndsTheRunBeforeAnyRequest) {
  // (the paths, c.json among them the one that cannot be read; the lines)
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a.json", "b.json", "c.json", "d.json"}, {"Uploading c.json"}},
      // A path refused without a request before it keeps its lines.
      {{"a.json", "../x.json", "c.json", "d.json"},
       {"Uploading ../x.json", OutsideBucketError("../x.json").what(), "Uploading c.json"}},
  };
  const testing::WorkingFolder folder;
  for (const auto* name : {"a.json", "b.json", "d.json"}) {
    folder.write(name, "{}");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths[1]);
    ScriptedRequests requests(4);
    const auto published = testing::publishThrough(requests, c.paths);
    EXPECT_EQ(published.lines, c.lines);
    EXPECT_NE(published.failure.find("c.json"), std::string::npos) << published.failure;
    EXPECT_TRUE(requests.log().empty());
  }
}

TEST(PublicationTest, APathOutOfTheBucketIsRefusedInItsPlace) {
  const testing::WorkingFolder folder;
  folder.write("a.json", "{}");
  for (const int jobs : {1, 4}) {
    ScriptedRequests requests(jobs);
    const auto published = testing::publishThrough(requests, {"a.json", "../x.json", "a.json"});
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Uploading a.json", "Uploading ../x.json",
                                        OutsideBucketError("../x.json").what(), "Uploading a.json",
                                        "File exists, updating a.json instead"}));
    EXPECT_EQ(published.outcome, PublishOutcome::someRefused);
    EXPECT_EQ(requests.log(),
              (std::vector<std::string>{"POST a.json", "POST a.json", "PUT a.json"}));
  }
}

} // namespace
} // namespace dorvs
