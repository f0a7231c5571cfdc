// Skipping unchanged files by their folders' listings, against the scripted requests, which
// list the objects they hold as the service does.
#include "http/errors.hpp"
#include "tests/upload/publish_fixture.hpp"
#include "upload/folder_listings.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace dorvs {
namespace {

using testing::Published;
using testing::ScriptedRequests;

// A working folder whose files are written with their folders.
class Files {
public:
  void write(const std::string& path, const std::string& bytes) const {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::filesystem::create_directories(folder_.path() / parent);
    }
    folder_.write(path, bytes);
  }

private:
  testing::WorkingFolder folder_;
};

std::vector<std::string> sorted(std::vector<std::string> all) {
  std::sort(all.begin(), all.end());
  return all;
}

std::size_t countOf(const std::vector<std::string>& all, const std::string& one) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), one));
}

// Publishes the paths with unchanged files skipped; prepare sets the fake up.
Published skipping(ScriptedRequests& requests, const std::vector<std::string>& paths,
                   const std::function<void(ScriptedRequests&)>& prepare = {}) {
  if (prepare) {
    prepare(requests);
  }
  return testing::publishThrough(requests, paths);
}

const std::string bigBytes = testing::patterned(9 * 1024 * 1024);

TEST(FolderListingsTest, APageDecidesUnchangedChangedAndAbsentPaths) {
  // Over 8 MiB or not, a path the listing answered is never asked with HEAD.
  Files files;
  files.write("a/same.json", "{}");
  files.write("a/changed.json", "{\"v\":2}");
  files.write("a/new.json", "{}");
  files.write("a/big.bin", bigBytes);
  files.write("a/bigger.bin", bigBytes);
  const std::vector<std::string> paths = {"a/same.json", "a/changed.json", "a/new.json",
                                          "a/big.bin", "a/bigger.bin"};
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    ScriptedRequests requests(jobs, UnchangedFiles::skip);
    const auto published = skipping(requests, paths, [](ScriptedRequests& fake) {
      fake.holdObject("a/same.json", "{}");
      fake.holdObject("a/changed.json", "{\"v\":1}");
      fake.holdObject("a/big.bin", bigBytes);
      fake.holdObject("a/bigger.bin", bigBytes + "x");
      fake.holdObject("a/other.json", "{}");
    });
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Unchanged a/same.json", "Uploading a/changed.json",
                                        "File exists, updating a/changed.json instead",
                                        "Uploading a/new.json", "Unchanged a/big.bin",
                                        "Uploading a/bigger.bin",
                                        "File exists, updating a/bigger.bin instead"}));
    EXPECT_EQ(sorted(requests.log()),
              sorted({"LIST a/", "PUT a/changed.json", "POST a/new.json", "PUT a/bigger.bin"}));
    EXPECT_EQ(requests.objects().at("a/changed.json"), "{\"v\":2}");
  }
}

TEST(FolderListingsTest, AFolderIsListedPageByPageAsItsPathsAreReached) {
  Files files;
  std::vector<std::string> paths;
  for (const auto* name : {"f/1", "f/2", "f/3", "f/4", "f/5"}) {
    files.write(name, name);
    paths.emplace_back(name);
  }
  ScriptedRequests requests(1, UnchangedFiles::skip);
  requests.listPagesOf(2);
  const auto published = skipping(requests, paths, [&](ScriptedRequests& fake) {
    for (const auto& path : paths) {
      fake.holdObject(path, path);
    }
  });
  EXPECT_EQ(published.lines,
            (std::vector<std::string>{"Unchanged f/1", "Unchanged f/2", "Unchanged f/3",
                                      "Unchanged f/4", "Unchanged f/5"}));
  EXPECT_EQ(requests.log(),
            (std::vector<std::string>{"LIST f/", "LIST f/ after f/2", "LIST f/ after f/4"}));
}

TEST(FolderListingsTest, AFolderOfManyObjectsIsNotListedThroughForAFewPaths) {
  // 5,000 objects, and the two paths of the run on the last pages: the first page decides
  // neither, so that pages would outnumber the paths they decide; both are asked.
  Files files;
  files.write("big/z1.json", "{}");
  files.write("big/z2.json", "{\"new\":1}");
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    ScriptedRequests requests(jobs, UnchangedFiles::skip);
    const auto published =
        skipping(requests, {"big/z1.json", "big/z2.json"}, [](ScriptedRequests& fake) {
          for (int i = 0; i < 5000; ++i) {
            fake.holdObject("big/" + std::to_string(10000 + i), "x");
          }
          fake.holdObject("big/z1.json", "{}");
        });
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Unchanged big/z1.json", "Uploading big/z2.json"}));
    EXPECT_EQ(sorted(requests.log()),
              sorted({"LIST big/", "HEAD big/z1.json", "HEAD big/z2.json", "POST big/z2.json"}));
  }
}

TEST(FolderListingsTest, AFolderWithoutListV2IsListedByOffsetForTheWholeRun) {
  // The older listing names sub-folders with a null id: a file named as one is absent.
  Files files;
  files.write("a/x.json", "{}");
  files.write("a/sub", "file");
  files.write("b/y.json", "{}");
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    ScriptedRequests requests(jobs, UnchangedFiles::skip);
    requests.withoutListV2();
    const auto published =
        skipping(requests, {"a/x.json", "a/sub", "b/y.json"}, [](ScriptedRequests& fake) {
          fake.holdObject("a/x.json", "{}");
          fake.holdObject("a/sub/inner.json", "{}");
          fake.holdObject("b/y.json", "{}");
        });
    EXPECT_EQ(published.lines, (std::vector<std::string>{"Unchanged a/x.json", "Uploading a/sub",
                                                         "Unchanged b/y.json"}));
    const auto& log = requests.log();
    EXPECT_EQ(countOf(log, "LIST by offset a/ from 0"), 1U);
    EXPECT_EQ(countOf(log, "LIST by offset b/ from 0"), 1U);
    EXPECT_EQ(countOf(log, "POST a/sub"), 1U);
    EXPECT_EQ(countOf(log, "LIST a/"), 1U); // the "not available" that switched the run
    // A listing asked before the switch is answered "not available" too; none after it.
    if (jobs == 1) {
      EXPECT_EQ(log, (std::vector<std::string>{"LIST a/", "LIST by offset a/ from 0", "POST a/sub",
                                               "LIST by offset b/ from 0"}));
    }
    EXPECT_EQ(log.size(), 4U + countOf(log, "LIST b/"));
  }
}

TEST(FolderListingsTest, AFailedListingLeavesItsFolderToHeadSilently) {
  const std::exception_ptr reset = std::make_exception_ptr(
      TransportError("Recv failure: Connection reset by peer", "https://bucket.test"));
  // (case, how the listing ends)
  const std::pair<const char*, testing::Ending> cases[] = {
      {"no response", testing::failedWith(reset, "Connection reset by peer")},
      {"a passing status after its tries", testing::responded(503, "Service Unavailable")},
      {"a page that cannot be read",
       testing::responded(200, "{}", {{"content-type", "application/json"}})},
      {"a bad key", testing::refusedWith(403, "Unauthorized", "invalid signature")},
  };
  Files files;
  files.write("a/same.json", "{}");
  files.write("a/new.json", "{}");
  files.write("b/new.json", "{}");
  for (const auto& [name, ending] : cases) {
    SCOPED_TRACE(name);
    ScriptedRequests requests(1, UnchangedFiles::skip);
    const auto published = skipping(requests, {"a/same.json", "a/new.json", "b/new.json"},
                                    [ending = ending](ScriptedRequests& fake) {
                                      fake.holdObject("a/same.json", "{}");
                                      fake.script("LIST a/", {ending});
                                    });
    EXPECT_EQ(published.failure, "");
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Unchanged a/same.json", "Uploading a/new.json",
                                        "Uploading b/new.json"}));
    EXPECT_EQ(requests.log(),
              (std::vector<std::string>{"LIST a/", "HEAD a/same.json", "HEAD a/new.json",
                                        "POST a/new.json", "LIST b/", "POST b/new.json"}));
    EXPECT_TRUE(requests.notices().empty());
  }
}

TEST(FolderListingsTest, AnObjectTheRunSentIsAskedWithHead) {
  // The second a/new.json waits for the first, and asks what the first stored; b.json is
  // stored between its listing and its second path, as the first path's PUT.
  Files files;
  files.write("a/new.json", "{}");
  files.write("a/b.json", "{\"v\":2}");
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    ScriptedRequests requests(jobs, UnchangedFiles::skip);
    const auto published =
        skipping(requests, {"a/new.json", "a/b.json", "a/new.json", "a/b.json"},
                 [](ScriptedRequests& fake) { fake.holdObject("a/b.json", "{\"v\":1}"); });
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Uploading a/new.json", "Uploading a/b.json",
                                        "File exists, updating a/b.json instead",
                                        "Unchanged a/new.json", "Unchanged a/b.json"}));
    EXPECT_EQ(sorted(requests.log()), sorted({"LIST a/", "POST a/new.json", "PUT a/b.json",
                                              "HEAD a/new.json", "HEAD a/b.json"}));
  }
}

TEST(FolderListingsTest, TheFolderIsThatOfTheObjectName) {
  // "./" and ".." are resolved as the POST resolves them; an empty segment is asked.
  Files files;
  files.write("index.html", "<p>");
  files.write("a/c.json", "{}");
  files.write("a/d.json", "{}");
  files.write("x/y", ""); // so that x/.. leads to the working folder
  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    ScriptedRequests requests(jobs, UnchangedFiles::skip);
    const auto published = skipping(requests, {"./index.html", "x/../a/c.json", "a//d.json"},
                                    [](ScriptedRequests& fake) {
                                      fake.holdObject("index.html", "<p>");
                                      fake.holdObject("a/c.json", "{}");
                                      fake.holdObject("a//d.json", "{}");
                                    });
    EXPECT_EQ(published.lines,
              (std::vector<std::string>{"Unchanged ./index.html", "Unchanged x/../a/c.json",
                                        "Unchanged a//d.json"}));
    EXPECT_EQ(sorted(requests.log()), sorted({"LIST ", "LIST a/", "HEAD a//d.json"}));
  }
}

// A run over three folders, each over several pages, with every kind of path, and the same
// path twice: what it tells is the same with any jobs, at most jobs requests are in flight,
// listings included, and it makes no more requests than one per path and one page per
// folder.
TEST(FolderListingsTest, AnyJobsTellWhatOneJobTellsWithinTheBounds) {
  Files files;
  std::vector<std::string> paths;
  std::map<std::string, std::string> held;
  for (const std::string folder : {"p/", "q/", "p/r/"}) {
    for (int i = 0; i < 9; ++i) {
      const auto path = folder + std::to_string(i) + ".json";
      const auto bytes = "{\"" + path + "\":1}";
      files.write(path, bytes);
      paths.push_back(path);
      if (i % 3 == 0) {
        held[path] = bytes; // unchanged
      } else if (i % 3 == 1) {
        held[path] = "old"; // changed
      }
      held[folder + "other" + std::to_string(i)] = "x";
    }
  }
  paths.push_back("p/1.json"); // sent earlier in the run
  paths.push_back("q/3.json"); // left unchanged earlier in the run
  std::optional<std::vector<std::string>> oneJob;
  for (const int jobs : {1, 2, 3, 8}) {
    SCOPED_TRACE(jobs);
    ScriptedRequests requests(jobs, UnchangedFiles::skip);
    requests.listPagesOf(4);
    const auto published = skipping(requests, paths, [&](ScriptedRequests& fake) {
      for (const auto& [path, bytes] : held) {
        fake.holdObject(path, bytes);
      }
    });
    EXPECT_EQ(published.failure, "");
    if (!oneJob) {
      oneJob = published.lines;
      EXPECT_EQ(countOf(published.lines, "Unchanged q/3.json"), 2U);
      EXPECT_EQ(countOf(published.lines, "File exists, updating p/1.json instead"), 1U);
      EXPECT_EQ(countOf(published.lines, "Unchanged p/1.json"), 1U);
    }
    EXPECT_EQ(published.lines, *oneJob);
    EXPECT_LE(requests.mostInFlight(), static_cast<std::size_t>(jobs));
    std::size_t sends = 0;
    for (const auto& made : requests.log()) {
      sends += made.starts_with("POST ") || made.starts_with("PUT ") ? 1 : 0;
    }
    EXPECT_EQ(sends, 18U); // the changed and the absent, each once
    EXPECT_LE(requests.log().size() - sends, paths.size() + 3);
    EXPECT_EQ(requests.objects().at("p/1.json"), "{\"p/1.json\":1}");
  }
}

// Returns "f{number}/".
std::string numberedFolder(std::size_t number) {
  std::string folder = "f";
  folder += std::to_string(number);
  folder += '/';
  return folder;
}

TEST(FolderListingsTest, FoldersAreListedAheadOfTheirPathsWithinTheJobs) {
  // 40 folders of 1,000 objects, ten paths in each, pass the memory bound for their pages
  // several times over: the folders passed make room, so that listings still go ahead while
  // the paths of one folder wait on its page.
  const std::size_t folders = keptListingBytes / (1000 * 100);
  Files files;
  std::vector<std::string> paths;
  for (std::size_t f = 0; f < folders; ++f) {
    for (int i = 0; i < 10; ++i) {
      const auto path = numberedFolder(f) + std::to_string(i);
      files.write(path, "x");
      paths.push_back(path);
    }
  }
  ScriptedRequests requests(8, UnchangedFiles::skip);
  std::vector<std::size_t> alongside; // the requests in flight as each later folder's starts
  const auto published = skipping(requests, paths, [&](ScriptedRequests& fake) {
    for (std::size_t f = 0; f < folders; ++f) {
      for (int i = 0; i < 1000; ++i) {
        fake.holdObject(numberedFolder(f) + std::to_string(i), "x");
      }
      if (f >= folders / 2 && f + 8 < folders) {
        fake.whenStarted("LIST " + numberedFolder(f),
                         [&] { alongside.push_back(fake.inFlight()); });
      }
    }
  });
  EXPECT_EQ(published.lines.size(), paths.size());
  EXPECT_EQ(requests.log().size(), folders);
  EXPECT_EQ(requests.mostInFlight(), 8U);
  EXPECT_EQ(alongside, std::vector<std::size_t>(alongside.size(), 7U));
}

TEST(FolderListingsTest, FoldersListedAheadStayWithinHalfTheMemoryBound) {
  // The same path twice, its first send slow, holds every later path back while job places
  // are free: folders are listed ahead of their paths only while half the bound is free, so
  // that no page listed ahead pushes out that of a folder not reached yet, whose path would
  // then be asked with HEAD.
  const std::size_t folders = 2 * keptListingBytes / (1000 * 100);
  Files files;
  files.write("slow/a", "new");
  std::vector<std::string> paths = {"slow/a", "slow/a"};
  for (std::size_t f = 0; f < folders; ++f) {
    const auto path = numberedFolder(f) + "a";
    files.write(path, "x");
    paths.push_back(path);
  }
  ScriptedRequests requests(8, UnchangedFiles::skip);
  const auto published = skipping(requests, paths, [&](ScriptedRequests& fake) {
    fake.script("POST slow/a", {testing::responded(200, R"({"Key":"dorv/slow/a"})",
                                                   {{"content-type", "application/json"}}, 400)});
    for (std::size_t f = 0; f < folders; ++f) {
      for (int i = 0; i < 999; ++i) {
        fake.holdObject(numberedFolder(f) + std::to_string(i), "x");
      }
      fake.holdObject(numberedFolder(f) + "a", "x");
    }
  });
  EXPECT_EQ(published.failure, "");
  EXPECT_EQ(published.lines.size(), folders + 2);
  // One page a folder, and for the slow path its POST and, given again, its HEAD.
  EXPECT_EQ(requests.log().size(), folders + 3);
  EXPECT_EQ(countOf(requests.log(), "HEAD slow/a"), 1U);
}

TEST(FolderListingsTest, AFailedPathDropsTheListings) {
  Files files;
  files.write("a/1.json", "{}");
  files.write("b/2.json", "{}");
  ScriptedRequests requests(4, UnchangedFiles::skip);
  const auto published = skipping(requests, {"a/1.json", "b/2.json"}, [](ScriptedRequests& fake) {
    fake.script("POST a/1.json",
                {testing::responded(200, "{}", {{"content-type", "application/json"}})});
    fake.script("LIST b/", {testing::responded(200, R"({"hasNext":false,"objects":[]})",
                                               {{"content-type", "application/json"}}, 30)});
  });
  EXPECT_EQ(published.lines, (std::vector<std::string>{"Uploading a/1.json"}));
  EXPECT_NE(published.failure.find("a/1.json"), std::string::npos) << published.failure;
  EXPECT_EQ(requests.log(),
            (std::vector<std::string>{"LIST a/", "LIST b/", "POST a/1.json", "drop LIST b/"}));
}

TEST(FolderListingsTest, FoldersPastTheMemoryBoundAreListedAgainWhenTheirPathsComeBack) {
  // Each folder's one page of 1,000 objects takes over 100 KiB, and the paths visit every
  // folder twice: the folders listed first are dropped for the later ones, and listed again.
  const std::size_t folders = keptListingBytes / (1000 * 100) + 2;
  Files files;
  std::vector<std::string> paths;
  for (const auto* name : {"a", "b"}) {
    for (std::size_t f = 0; f < folders; ++f) {
      const auto path = "f" + std::to_string(f) + "/" + name;
      files.write(path, "x");
      paths.push_back(path);
    }
  }
  ScriptedRequests requests(1, UnchangedFiles::skip);
  const auto published = skipping(requests, paths, [&](ScriptedRequests& fake) {
    for (std::size_t f = 0; f < folders; ++f) {
      const auto folder = "f" + std::to_string(f) + "/";
      fake.holdObject(folder + "a", "x");
      fake.holdObject(folder + "b", "x");
      for (int i = 0; i < 998; ++i) {
        fake.holdObject(folder + std::to_string(i), "x");
      }
    }
  });
  ASSERT_EQ(published.lines.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(published.lines[i], "Unchanged " + paths[i]);
  }
  EXPECT_EQ(countOf(requests.log(), "LIST f0/"), 2U);
  EXPECT_LE(requests.log().size(), paths.size() + folders);
}

} // namespace
} // namespace dorvs
