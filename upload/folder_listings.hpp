#pragma once

#include "storage/bucket_requests.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dorvs {

// The most bytes the kept pages of folders' listings may take, names, ETags and their
// bookkeeping counted: about twenty pages of 1,000 objects. Past it, the folders passed
// longest ago are dropped first, and listed again if their paths come back.
inline constexpr std::size_t keptListingBytes = 4 * 1024 * 1024;

// What a folder's listing tells of a path.
struct ListingDecision {
  enum class Kind {
    found,  // the listing holds its object, as stored
    absent, // the folder's whole listing came, and holds no such object
    ask,    // the listing cannot tell: ask with HEAD
    wait,   // a page that may tell is coming: decide again once it arrived
  };
  Kind kind;
  StoredObject stored; // when found
};

// The listings of the folders of a run's paths, when unchanged files are skipped: each
// folder listed once, page by page as its paths are reached, and each path decided from the
// pages kept. A folder's next page is asked only while its pages do not outnumber the paths
// they decided, so that the run never makes more requests than one per path and one page per
// folder (and the tries of a failed listing). The first listing the service says it does not
// offer switches the run to the older one; any other failed listing leaves its folder's paths
// to HEAD. Every request goes through requests and ends in it; none stores anything.
class FolderListings {
public:
  // Takes the requests to list through and what to call, with the folder's name, once a page
  // of a folder arrived (or its listing failed); both must outlive the listings.
  FolderListings(BucketRequests& requests, std::function<void(const std::string&)> arrived);
  ~FolderListings();
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;

  // Takes the object name of a path as the path enters the run, in the order of the paths.
  void pathRead(const std::string& name);
  // Decides the path of the object name; a decision other than wait passes the path.
  ListingDecision decide(const std::string& name);
  // Passes a path that was read and ended without a decision.
  void passed(const std::string& name);
  // Takes the name of an object the run sends: a listing no longer tells of it.
  void sending(const std::string& name);

  // Starts the pages that the coming paths need, at most slots of them; returns how many.
  std::size_t startPages(std::size_t slots);
  // Returns how many pages are in flight.
  std::size_t inFlight() const { return inFlight_; }
  // Drops the pages in flight and every listing kept: what is left is asked with HEAD.
  void dropAll();

private:
  struct Folder;

  Folder& folderOf(const std::string& name);
  bool mayAsk(const Folder& folder) const;
  bool wantsPage(const Folder& folder) const;
  bool startPage(Folder& folder);
  void pageArrived(const std::string& folderName, Listed listed);
  void keep(Folder& folder, std::vector<ListedObject> objects);
  void forget(Folder& folder);
  void makeRoomFor(std::size_t bytes, const Folder& arriving);
  void dropPassedFolders(std::size_t limit);

  BucketRequests& requests_;
  std::function<void(const std::string&)> arrived_;
  ListingKind kind_ = ListingKind::byCursor;
  std::map<std::string, Folder> folders_;
  std::deque<std::string> coming_;        // folders with undecided paths, in the order first read
  std::deque<std::string> wanted_;        // folders whose next page a path waits on
  std::deque<std::string> passedFolders_; // in the order their last paths were passed
  std::unordered_set<std::string> sent_;
  std::size_t inFlight_ = 0;
  bool dropped_ = false; // after dropAll: nothing more is listed
  std::size_t keptBytes_ = 0;
  std::uint64_t clock_ = 0; // orders the folders kept by when they were last of use
};

} // namespace dorvs
