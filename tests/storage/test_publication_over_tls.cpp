#include "tests/support/storage_server.hpp"
#include "upload/publication.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace dorvs {
namespace {

using testing::StorageServer;
using Kind = PathNote::Kind;

// Publishes with several jobs in a fresh working folder, against a fresh local server.
class PublicationTest : public ::testing::Test {
protected:
  PublicationTest() : workDir_(testing::freshTempDir("dorvs-work")) {
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(workDir_);
  }
  ~PublicationTest() override {
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(workDir_);
  }

  ClientSettings settings(int jobs) const {
    ClientSettings made;
    made.service = {server_.url(), server_.apiKey()};
    made.connection.trust = {server_.caFile(), {}};
    made.connection.jobs = jobs;
    return made;
  }

  // Returns every note handed out, as "kind path".
  std::vector<std::string> publish(const std::vector<std::string>& paths, int jobs) const {
    BucketClient client(settings(jobs));
    Publication publication(client, paths);
    std::vector<std::string> told;
    static constexpr const char* names[] = {"uploading", "unchanged", "replacing", "refused",
                                            "failed"};
    while (const auto note = publication.next()) {
      told.push_back(std::string(names[static_cast<int>(note->kind)]) + " " + note->path);
    }
    return told;
  }

  static void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::filesystem::path workDir_;
  std::filesystem::path previousDir_;
  StorageServer server_;
};

TEST_F(PublicationTest, PathsNamingOneObjectGoInTheirOrder) {
  // Sent together, any of the six could create the object and the others be told it
  // exists; one after the other, the first creates it and each later one replaces it.
  writeFile("a.json", "{}");
  const std::vector<std::string> paths(6, "a.json");
  std::vector<std::string> expected = {"uploading a.json"};
  for (int later = 0; later < 5; ++later) {
    expected.insert(expected.end(), {"uploading a.json", "replacing a.json"});
  }
  EXPECT_EQ(publish(paths, 8), expected);
  // Never two at once, so the first connection, kept, carries every request.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 11U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.connection, requests.front().connection);
  }
}

TEST_F(PublicationTest, AFileThatCannotBeReadEndsTheRunBeforeAnyRequest) {
  for (const auto* name : {"a.json", "b.json", "d.json"}) {
    writeFile(name, "{}");
  }
  EXPECT_EQ(publish({"a.json", "b.json", "c.json", "d.json"}, 4),
            (std::vector<std::string>{"uploading c.json", "failed c.json"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PublicationTest, APathOutOfTheBucketIsRefusedInItsPlace) {
  writeFile("a.json", "{}");
  EXPECT_EQ(
      publish({"a.json", "../x.json", "a.json"}, 4),
      (std::vector<std::string>{"uploading a.json", "uploading ../x.json", "refused ../x.json",
                                "uploading a.json", "replacing a.json"}));
}

} // namespace
} // namespace dorvs
