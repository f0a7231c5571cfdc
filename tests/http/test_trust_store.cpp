/*
 * Checks which file of certificate authorities addSystemBundle picks for a connection, and which
 * hint throwTransferFailure gives when TLS fails. The fixture makes an empty temporary folder to
 * stand for the system's root; a test lays bundles, folders or links at places under it, runs the
 * search through completed(), and compares the chosen caFile and the list left in bundlesSought.
 * Places are handed over already prefixed with that folder. The hint test at the end fills a
 * TransferFailure by hand and needs no folder.
 */
#include "http/errors.hpp"
#include "http/transfer_failure.hpp"
#include "http/trust_store.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace dorvs {
namespace {

namespace fs = std::filesystem;

// A folder standing for the root of a system, where the system's places are made.
class TrustStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X's, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "dorvs-trust-store-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // A test may have taken rights away, and a folder its owner cannot list or write to cannot be
    // emptied. The root comes first because the walk below has to open it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    // The walk enters a folder only when it steps on, after the body has run, so each folder has
    // its rights back before it is opened.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // permissions() follows links, so a dangling one gives an error here; without the error code
      // it would throw and leave the folder behind.
      std::error_code ignored;
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_);
  }

  // Returns the system's places as they lie under the folder.
  std::vector<std::string> places() const {
    std::vector<std::string> under;
    for (const auto& place : systemBundlePlaces()) {
      under.push_back(within(place));
    }
    return under;
  }

  // Joined as strings on purpose: place starts with a slash, and the path operator / would drop
  // root_ and yield the real system path.
  std::string within(const std::string& place) const { return root_.string() + place; }

  // Returns the connection settings with the trust the environment named, completed.
  ConnectionSettings completed(const TrustAnchors& named,
                               const std::optional<std::string>& library) const {
    ConnectionSettings connection;
    connection.trust = named;
    addSystemBundle(connection, library, places());
    return connection;
  }

  // Writes only the opening line of a PEM file. That is enough because the tests ask which file is
  // picked and load no certificate from it.
  void makeBundle(const std::string& place) const {
    fs::create_directories(fs::path(within(place)).parent_path());
    std::ofstream(within(place)) << "-----BEGIN CERTIFICATE-----\n";
  }

  fs::path root_;
};

// These must match entries of systemBundlePlaces(): a bundle made anywhere else is not searched
// for, and its case would end with none found.
constexpr const char* debian = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* rhel = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* rhelExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char* suse = "/etc/ssl/ca-bundle.pem";
constexpr const char* other = "/etc/ssl/cert.pem";

TEST_F(TrustStoreTest, TakesTheFirstReadableBundleOfTheSystemsPlaces) {
  struct Case {
    const char* system;
    std::vector<const char*> bundles;  // made as files
    std::vector<const char*> folders;  // made as folders, not bundles
    std::vector<const char*> dangling; // made as links to nothing
    const char* expected;              // nullptr: none found
  };
  const Case cases[] = {
      {"Debian", {debian}, {}, {}, debian},
      {"RHEL", {rhel, rhelExtracted}, {}, {}, rhel},
      {"RHEL, extracted only", {rhelExtracted}, {}, {}, rhelExtracted},
      {"openSUSE", {suse}, {}, {}, suse},
      {"another", {other}, {}, {}, other},
      {"Debian first of all", {other, suse, rhel, debian}, {}, {}, debian},
      {"a folder in Debian's place", {other}, {debian}, {}, other},
      {"a dangling link in RHEL's place", {suse}, {}, {rhel}, suse},
      {"none", {}, {}, {}, nullptr},
      {"only a folder and a dangling link", {}, {debian}, {rhel}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    // Gives each case an empty root, so that no bundle of the case before is found. The calls stay
    // paired with the framework's own: it ran SetUp before the body and runs TearDown for the last
    // case's folder.
    TearDown();
    SetUp();
    for (const auto* place : c.bundles) {
      makeBundle(place);
    }
    for (const auto* place : c.folders) {
      fs::create_directories(within(place));
    }
    for (const auto* place : c.dangling) {
      fs::create_directories(fs::path(within(place)).parent_path());
      // Nothing makes /nowhere.pem under the root, so the link's name exists but opening it fails.
      fs::create_symlink(within("/nowhere.pem"), within(place));
    }
    const auto connection = completed({}, std::nullopt);
    EXPECT_FALSE(connection.trust.caDirectory);
    if (c.expected != nullptr) {
      EXPECT_EQ(connection.trust.caFile, within(c.expected));
      EXPECT_TRUE(connection.bundlesSought.empty());
    } else {
      EXPECT_FALSE(connection.trust.caFile);
      // The comparison covers order as well: with nothing found, every place is listed in the
      // order it was tried.
      EXPECT_EQ(connection.bundlesSought, places());
    }
  }
}

TEST_F(TrustStoreTest, FollowsALinkToTheBundle) {
  makeBundle(rhelExtracted);
  fs::create_directories(fs::path(within(rhel)).parent_path());
  fs::create_symlink(within(rhelExtracted), within(rhel));
  // The result is the link's own path, not the file it leads to, although that file lies at a
  // listed place too.
  EXPECT_EQ(completed({}, std::nullopt).trust.caFile, within(rhel));
}

TEST_F(TrustStoreTest, SkipsABundleItMayNotRead) {
  // Permission bits do not stop root, who would get the Debian bundle instead of the openSUSE one
  // expected below.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  makeBundle(debian);
  makeBundle(suse);
  fs::permissions(within(debian), fs::perms::none);
  EXPECT_EQ(completed({}, std::nullopt).trust.caFile, within(suse));
}

TEST_F(TrustStoreTest, LeavesWhatTheEnvironmentNamesAndSearchesNothing) {
  // A file alone, a folder alone, and both: any of them is enough to stop the search, even with a
  // readable bundle in Debian's place.
  makeBundle(debian);
  const TrustAnchors named[] = {
      {"/srv/ca.pem", std::nullopt},
      {std::nullopt, "/srv/ca"},
      {"/srv/ca.pem", "/srv/ca"},
  };
  for (const auto& anchors : named) {
    const auto connection = completed(anchors, std::nullopt);
    EXPECT_EQ(connection.trust.caFile, anchors.caFile);
    EXPECT_EQ(connection.trust.caDirectory, anchors.caDirectory);
    EXPECT_TRUE(connection.bundlesSought.empty());
  }
}

// The normal build keeps libcurl's own bundle first: told nothing, libcurl reads it itself.
TEST_F(TrustStoreTest, KeepsLibcurlsOwnBundleFirstWhileItCanBeRead) {
  makeBundle(rhel);
  makeBundle("/usr/share/curl/ca.pem");
  // No caFile and nothing sought means the settings were left alone, although a system bundle was
  // there to be taken.
  const auto kept = completed({}, within("/usr/share/curl/ca.pem"));
  EXPECT_FALSE(kept.trust.caFile);
  EXPECT_TRUE(kept.bundlesSought.empty());

  const auto fallen = completed({}, within("/usr/share/curl/missing.pem"));
  EXPECT_EQ(fallen.trust.caFile, within(rhel));

  fs::remove(within(rhel));
  const auto none = completed({}, within("/usr/share/curl/missing.pem"));
  EXPECT_FALSE(none.trust.caFile);
  auto sought = places();
  // libcurl's own bundle was tried before the system's places, so it heads the list.
  sought.insert(sought.begin(), within("/usr/share/curl/missing.pem"));
  EXPECT_EQ(none.bundlesSought, sought);
}

// Returns the hint of the TlsError that the failure stands for.
std::string hintOf(const TransferFailure& failure) {
  // An empty result means a TlsError without a hint, kept apart from a call that throws nothing.
  // An exception of another type passes through and fails the test.
  try {
    throwTransferFailure(failure);
  } catch (const TlsError& error) {
    return error.hint().value_or("");
  }
  return "no TlsError";
}

TEST(TrustStoreHintTest, NamesThePlacesTriedAndSslCertFileWhenNoBundleWasFound) {
  TransferFailure failure;
  failure.origin = "https://myproject.example.com";
  failure.bundlesSought = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"};
  const std::string missing = "No bundle of certificate authorities was found (tried "
                              "/etc/ssl/certs/ca-certificates.crt, /etc/ssl/cert.pem): set "
                              "SSL_CERT_FILE to the file of the system's certificate authorities";
  // Both codes must give the same text while bundlesSought is filled; it is that list, not the
  // code, that selects the hint about a missing bundle.
  for (const auto code : {CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE}) {
    failure.code = code;
    EXPECT_EQ(hintOf(failure), missing);
  }
  // A bundle was found or named: the authority is simply not trusted.
  failure.code = CURLE_PEER_FAILED_VERIFICATION;
  failure.bundlesSought.clear();
  EXPECT_EQ(hintOf(failure), "The certificate of https://myproject.example.com is not trusted: a "
                             "private certificate authority is trusted through SSL_CERT_FILE (a "
                             "file) or SSL_CERT_DIR (a folder)");
  // Other TLS failures are not about the bundle.
  failure.bundlesSought = {"/etc/ssl/cert.pem"};
  failure.code = CURLE_SSL_CONNECT_ERROR;
  EXPECT_EQ(hintOf(failure), "");
}

} // namespace
} // namespace dorvs
