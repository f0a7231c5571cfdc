#include "upload/folder_listings.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace dorvs {
namespace {

// How many folders of coming paths are looked at for a page to start ahead.
constexpr std::size_t foldersLookedAhead = 64;

// What a listed object is counted as in memory besides its name and ETag: its map node, the
// string headers and the size.
constexpr std::size_t bytesPerListedObject = 96;

// Returns whether an object name has an empty segment ("/a", "a//b", "a/"): the listing of
// a folder names no such object, so it is asked with HEAD.
bool hasEmptySegment(const std::string& name) {
  return name.empty() || name.front() == '/' || name.back() == '/' ||
         name.find("//") != std::string::npos;
}

// Returns the folder of an object name: "" for the top, otherwise its segments before the
// last, with the '/' after them.
std::string folderNameOf(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::size_t bytesOf(const ListedObject& object) {
  return object.name.size() + (object.stored.etag ? object.stored.etag->size() : 0) +
         bytesPerListedObject;
}

} // namespace

// A folder of the run's paths: the paths read and not yet decided, the pages kept, and what
// the run spent on it. The counts outlive the pages kept, so that a folder listed again
// keeps to the bound.
struct FolderListings::Folder {
  std::string name;
  std::unordered_map<std::string, std::size_t> undecided; // paths read, by name, with counts
  std::size_t undecidedCount = 0;
  std::size_t unresolved = 0; // of those, the ones the pages kept do not hold
  std::unordered_map<std::string, StoredObject> objects;
  bool listed = false;            // objects holds the pages from the first on
  std::optional<ListingAsk> next; // when listed: the page after those kept; absent after the last
  bool failed = false;            // its listing failed: its paths are asked with HEAD
  bool flying = false;            // a page is in flight
  bool wanted = false;            // a path waits on its next page
  bool queued = false;            // among the coming folders
  RequestTicket ticket = 0;
  std::size_t pages = 0;   // pages asked, over the run
  std::size_t decided = 0; // paths its pages decided, over the run
  std::size_t bytes = 0;   // what its objects take
  std::uint64_t lastUse = 0;

  bool complete() const { return listed && !next; }
  bool holds(const std::string& object) const { return objects.count(object) > 0; }
};

FolderListings::FolderListings(BucketRequests& requests,
                               std::function<void(const std::string&)> arrived)
    : requests_(requests), arrived_(std::move(arrived)) {}

FolderListings::~FolderListings() = default;

FolderListings::Folder& FolderListings::folderOf(const std::string& name) {
  const auto folderName = folderNameOf(name);
  auto [found, made] = folders_.try_emplace(folderName);
  if (made) {
    found->second.name = folderName;
  }
  return found->second;
}

void FolderListings::pathRead(const std::string& name) {
  if (hasEmptySegment(name)) {
    return;
  }
  auto& folder = folderOf(name);
  ++folder.undecided[name];
  ++folder.undecidedCount;
  if (!folder.holds(name)) {
    ++folder.unresolved;
  }
  if (!folder.queued) {
    folder.queued = true;
    coming_.push_back(folder.name);
  }
}

void FolderListings::passed(const std::string& name) {
  if (hasEmptySegment(name)) {
    return;
  }
  auto& folder = folderOf(name);
  const auto found = folder.undecided.find(name);
  if (found == folder.undecided.end()) {
    return;
  }
  if (--found->second == 0) {
    folder.undecided.erase(found);
  }
  --folder.undecidedCount;
  if (!folder.holds(name)) {
    --folder.unresolved;
  }
  folder.lastUse = ++clock_;
  if (folder.undecidedCount == 0 && folder.bytes > 0) {
    passedFolders_.push_back(folder.name);
  }
}

ListingDecision FolderListings::decide(const std::string& name) {
  if (hasEmptySegment(name)) {
    return {ListingDecision::Kind::ask, {}};
  }
  auto& folder = folderOf(name);
  // An object this run sent is asked about, as the listing came before it.
  if (dropped_ || folder.failed || sent_.count(name) > 0) {
    passed(name);
    return {ListingDecision::Kind::ask, {}};
  }
  if (const auto found = folder.objects.find(name); found != folder.objects.end()) {
    const auto stored = found->second;
    ++folder.decided;
    passed(name);
    return {ListingDecision::Kind::found, stored};
  }
  if (folder.complete()) {
    ++folder.decided;
    passed(name);
    return {ListingDecision::Kind::absent, {}};
  }
  if (folder.flying || mayAsk(folder)) {
    if (!folder.flying && !folder.wanted) {
      wanted_.push_back(folder.name);
    }
    folder.wanted = true;
    return {ListingDecision::Kind::wait, {}};
  }
  passed(name);
  return {ListingDecision::Kind::ask, {}};
}

void FolderListings::sending(const std::string& name) {
  if (!hasEmptySegment(name)) {
    sent_.insert(name);
  }
}

// A folder's next page is asked only while its pages do not outnumber the paths they decided.
bool FolderListings::mayAsk(const Folder& folder) const {
  return !dropped_ && !folder.failed && !folder.complete() &&
         (folder.pages == 0 || folder.pages <= folder.decided);
}

bool FolderListings::wantsPage(const Folder& folder) const {
  return !folder.flying && folder.unresolved > 0 && mayAsk(folder);
}

std::size_t FolderListings::startPages(std::size_t slots) {
  std::size_t started = 0;
  std::vector<std::string> failed;
  // First the pages that paths wait on, then those of the folders coming next.
  while (started < slots && !wanted_.empty()) {
    auto& folder = folders_.at(wanted_.front());
    wanted_.pop_front();
    if (folder.wanted && wantsPage(folder)) {
      if (startPage(folder)) {
        ++started;
      } else {
        failed.push_back(folder.name);
      }
    }
    folder.wanted = folder.flying;
  }
  while (!coming_.empty() && folders_.at(coming_.front()).undecidedCount == 0) {
    folders_.at(coming_.front()).queued = false;
    coming_.pop_front();
  }
  // Ahead of their paths, only while half the memory for kept pages is free, once the
  // folders passed are dropped.
  dropPassedFolders(keptListingBytes / 2);
  for (std::size_t look = 0; look < coming_.size() && look < foldersLookedAhead &&
                             started < slots && keptBytes_ < keptListingBytes / 2;
       ++look) {
    auto& folder = folders_.at(coming_[look]);
    if (wantsPage(folder)) {
      if (startPage(folder)) {
        ++started;
      } else {
        failed.push_back(folder.name);
      }
    }
  }
  for (const auto& name : failed) {
    arrived_(name);
  }
  return started;
}

bool FolderListings::startPage(Folder& folder) {
  const auto ask = folder.listed ? *folder.next : ListingAsk{kind_, folder.name, {}, 0};
  folder.flying = true;
  ++folder.pages;
  ++inFlight_;
  try {
    folder.ticket = requests_.list(
        ask, [this, name = folder.name](Listed listed) { pageArrived(name, std::move(listed)); });
  } catch (...) {
    // A listing that cannot be started fails as one whose tries failed.
    folder.flying = false;
    --inFlight_;
    folder.failed = true;
    forget(folder);
    return false;
  }
  return true;
}

void FolderListings::pageArrived(const std::string& folderName, Listed listed) {
  auto& folder = folders_.at(folderName);
  folder.flying = false;
  folder.wanted = false;
  --inFlight_;
  if (listed.notAvailable) {
    // Not a page: the folder is listed from the start by the older listing.
    kind_ = ListingKind::byOffset;
    --folder.pages;
    forget(folder);
  } else if (listed.failure) {
    folder.failed = true;
    forget(folder);
  } else {
    keep(folder, std::move(listed.objects));
    folder.listed = true;
    folder.next = std::move(listed.next);
  }
  arrived_(folderName);
}

void FolderListings::keep(Folder& folder, std::vector<ListedObject> objects) {
  std::size_t bytes = 0;
  for (const auto& object : objects) {
    bytes += bytesOf(object);
  }
  makeRoomFor(bytes, folder);
  for (auto& object : objects) {
    const auto undecided = folder.undecided.find(object.name);
    if (undecided != folder.undecided.end() && !folder.holds(object.name)) {
      folder.unresolved -= undecided->second;
    }
    folder.objects.insert_or_assign(std::move(object.name), std::move(object.stored));
  }
  folder.bytes += bytes;
  keptBytes_ += bytes;
  folder.lastUse = ++clock_;
  if (folder.undecidedCount == 0 && folder.bytes > 0) {
    passedFolders_.push_back(folder.name);
  }
}

void FolderListings::forget(Folder& folder) {
  keptBytes_ -= folder.bytes;
  folder.bytes = 0;
  folder.objects.clear();
  folder.listed = false;
  folder.next.reset();
  folder.unresolved = folder.undecidedCount;
}

// Drops the folders passed longest ago, while their pages keep more than limit bytes.
void FolderListings::dropPassedFolders(std::size_t limit) {
  while (keptBytes_ > limit && !passedFolders_.empty()) {
    auto& folder = folders_.at(passedFolders_.front());
    passedFolders_.pop_front();
    if (folder.undecidedCount == 0 && !folder.flying) {
      forget(folder);
    }
  }
}

// Drops kept folders until bytes more fit within the bound: those passed first, then the one
// of use longest ago, until nothing but arriving is left.
void FolderListings::makeRoomFor(std::size_t bytes, const Folder& arriving) {
  dropPassedFolders(keptListingBytes - std::min(bytes, keptListingBytes));
  while (keptBytes_ + bytes > keptListingBytes) {
    Folder* oldest = nullptr;
    for (auto& [name, folder] : folders_) {
      if (&folder != &arriving && !folder.flying && folder.bytes > 0 &&
          (oldest == nullptr || folder.lastUse < oldest->lastUse)) {
        oldest = &folder;
      }
    }
    if (oldest == nullptr) {
      return;
    }
    forget(*oldest);
  }
}

void FolderListings::dropAll() {
  dropped_ = true;
  for (auto& [name, folder] : folders_) {
    if (folder.flying) {
      requests_.drop(folder.ticket);
      folder.flying = false;
      --inFlight_;
    }
    forget(folder);
  }
}

} // namespace dorvs
