/*
 * Plays a bucket service in memory for tests of the upload code: no socket is opened and no time
 * passes. A request method typically builds a label and the ending the service would give from the
 * objects and uploads held, then hands both to start, which logs the label, lets a scripted ending
 * replace the default and puts the request in flight. Nothing ends until runUntilOneEnds is
 * called; it moves a turn counter to the request due soonest and calls its done function, where a
 * successful send or PATCH changes the held state before the caller hears of it.
 */
#include "tests/upload/scripted_requests.hpp"

#include "storage/errors.hpp"
#include "storage/file_window.hpp"
#include "storage/object_url.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <stdexcept>

namespace dorvs::testing {
namespace {

// A run past this many requests is taken to loop: a script of a thousand paths, each asked
// about and sent again, stays under it.
constexpr std::size_t maxRequests = 4000;

// Waits nothing, and spreads nothing: a wait is what it would be with the factor 1.
RetryClock fakeClock() {
  return {[] { return std::chrono::system_clock::time_point{}; }, [] { return 1.0; },
          [](std::chrono::milliseconds) {}};
}

std::string md5Of(const std::string& bytes) {
  RunningDigest digest;
  digest.add(0, bytes.data(), bytes.size());
  return digest.hex();
}

// A file that cannot be opened yields an empty string, not an error, so it would be stored as an
// object of no bytes.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string waitText(std::chrono::milliseconds delay) {
  return delay.count() > 0 ? " after " + std::to_string(delay.count()) + " ms" : "";
}

// For a.json the body is {"Key":"dorv/a.json"}, and send looks for "Key" to tell a stored object.
// The path goes in unescaped, so it must hold no quote or backslash.
Ending storedKey(const std::string& path) {
  return responded(200, R"({"Key":"dorv/)" + path + R"("})",
                   {{"content-type", "application/json"}});
}

// As the transport tells it: a response lost and found took a HEAD of its target as well.
SendEnd sendEndOf(Ending ending) {
  const auto sent = ending.tries + (ending.found ? 1 : 0);
  return {std::move(ending.response),
          std::move(ending.failure),
          std::move(ending.whatFailed),
          ending.found,
          ending.tries,
          sent};
}

} // namespace

Ending responded(int status, std::string body, Headers headers, int after) {
  Ending made;
  made.after = after;
  made.response.emplace(status, std::move(headers), std::move(body));
  return made;
}

// The HTTP status is 400 whatever status says; status travels as text in the body, so 409 becomes
// "statusCode":"409". The default refusal of createUpload is a real 409 instead.
Ending refusedWith(int status, const std::string& error, const std::string& message, int after) {
  return responded(400,
                   R"({"statusCode":")" + std::to_string(status) + R"(","error":")" + error +
                       R"(","message":")" + message + R"("})",
                   {{"content-type", "application/json"}}, after);
}

Ending failedWith(std::exception_ptr failure, std::string whatFailed, int after) {
  Ending made;
  made.after = after;
  made.failure = std::move(failure);
  made.whatFailed = std::move(whatFailed);
  return made;
}

// Neither response nor failure is set, so send adds nothing to objects_ on this ending; a test
// that needs the object held calls holdObject.
Ending lostResponseFound(int after) {
  Ending made;
  made.after = after;
  made.found = true;
  return made;
}

Ending at(int after, Ending ending) {
  ending.after = after;
  return ending;
}

Ending unsent(Ending ending) {
  ending.unsent = true;
  return ending;
}

// The policy's sink keeps this object's address and writes to notices_, which is declared before
// policy_ and so is built first and destroyed last.
ScriptedRequests::ScriptedRequests(int jobs, UnchangedFiles unchanged, int retries)
    : jobs_(jobs), unchanged_(unchanged), policy_(retries, fakeClock(), noticeSink()) {}

NoticeSink ScriptedRequests::noticeSink() {
  return [this](const std::string& line) { notices_.push_back(line); };
}

// New endings queue behind those left, so a second call continues the first. The label carries no
// wait text: a script for "HEAD a.json" also serves the request logged as "HEAD a.json after 500
// ms".
void ScriptedRequests::script(const std::string& label, std::vector<Ending> endings) {
  auto& queue = scripts_[label];
  queue.insert(queue.end(), endings.begin(), endings.end());
}

// A later call for the same label replaces the action, which stays in place and runs at each start
// of that label, not just the first.
void ScriptedRequests::whenStarted(const std::string& label, std::function<void()> action) {
  actions_[label] = std::move(action);
}

void ScriptedRequests::holdObject(const std::string& path, const std::string& bytes) {
  objects_[path] = bytes;
}

std::string ScriptedRequests::objectUrlOf(const std::string& path) const {
  return objectUrl("https://bucket.test/storage/v1", "dorv", path);
}

// Takes the ending off its queue. A used-up script counts as none, so the default ending applies
// again.
std::optional<Ending> ScriptedRequests::scripted(const std::string& label) {
  const auto found = scripts_.find(label);
  if (found == scripts_.end() || found->second.empty()) {
    return std::nullopt;
  }
  auto ending = std::move(found->second.front());
  found->second.pop_front();
  return ending;
}

// The delay only shows in the log; when the request ends depends on the ending's after alone.
RequestTicket ScriptedRequests::start(std::string label, std::chrono::milliseconds delay,
                                      Ending byDefault, std::function<void(Ending)> done) {
  // A run that keeps asking ends as failed instead of running on forever.
  if (log_.size() >= maxRequests) {
    throw std::runtime_error("The run made more than " + std::to_string(maxRequests) + " requests");
  }
  log_.push_back(label + waitText(delay));
  // The action runs before the script is read, so it can still script this very request. The
  // caller worked out byDefault earlier, so an object the action stores shows only in later
  // requests.
  if (const auto action = actions_.find(label); action != actions_.end()) {
    action->second();
  }
  auto ending = scripted(label).value_or(std::move(byDefault));
  const auto ticket = nextTicket_++;
  // A braced list is evaluated left to right, so ending.after is read before ending is moved from.
  // With turn_ at 4 and after at 2, the request is due at turn 6.
  flying_.push_back(
      {ticket, std::move(label), turn_ + ending.after, std::move(ending), std::move(done)});
  mostInFlight_ = std::max(mostInFlight_, flying_.size());
  return ticket;
}

RequestTicket ScriptedRequests::ask(const std::string& path, std::chrono::milliseconds delay,
                                    AskDone done) {
  // As the service responds to a HEAD of an object it does not hold: 400, with no body.
  Ending byDefault = responded(400, "");
  // Size and digest are taken as the request starts; an object replaced while the HEAD is in
  // flight is still reported as it was.
  if (const auto held = objects_.find(path); held != objects_.end()) {
    byDefault = responded(200, "",
                          {{"content-length", std::to_string(held->second.size())},
                           {"etag", '"' + md5Of(held->second) + '"'}});
  }
  return start("HEAD " + path, delay, std::move(byDefault),
               [done = std::move(done)](Ending end) { done(askedOf(sendEndOf(std::move(end)))); });
}

// As the service lists a folder's own objects, in the order of their names: list-v2's page
// after the cursor, or the older listing's entries from the offset (sub-folders included).
Ending ScriptedRequests::listingOf(const ListingAsk& ask) const {
  if (ask.kind == ListingKind::byCursor && !listV2_) {
    return responded(400, R"({"message":"This feature is not available for your tenant"})",
                     {{"content-type", "application/json"}});
  }
  nlohmann::json objects = nlohmann::json::array();
  std::set<std::string> folders;
  std::size_t skipped = 0;
  std::size_t taken = 0;
  std::size_t limit = ask.kind == ListingKind::byCursor ? pageSize_ : 1000;
  // The asked limit can lower the page size but not raise it: pages of 2 asked for 5 still hold 2.
  // Zero means no limit was asked.
  if (ask.limit > 0) {
    limit = std::min<std::size_t>(limit, ask.limit);
  }
  bool more = false;
  for (const auto& [name, bytes] : objects_) {
    if (name.compare(0, ask.folder.size(), ask.folder) != 0) {
      continue;
    }
    const auto rest = name.substr(ask.folder.size());
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
      // The insert comes before the count, so a sub-folder counts once towards the offset. For
      // folder a/ at offset 1, with a/b/1, a/b/2 and a/c, the first skips b, the second counts
      // nothing, and c is listed.
      if (ask.kind == ListingKind::byOffset && folders.insert(rest.substr(0, slash)).second &&
          skipped++ >= ask.offset) {
        if (taken == limit) {
          more = true;
          break;
        }
        ++taken;
        objects.push_back(
            {{"name", rest.substr(0, slash)}, {"id", nullptr}, {"metadata", nullptr}});
      }
      continue;
    }
    // The cursor is the last name of the page before and is itself passed over; this relies on the
    // map keeping names in order.
    if (ask.kind == ListingKind::byCursor ? (!ask.cursor.empty() && name <= ask.cursor)
                                          : skipped++ < ask.offset) {
      continue;
    }
    // Set only on meeting an entry that no longer fits: with pages of 2, two objects give hasNext
    // false and three give true.
    if (taken == limit) {
      more = true;
      break;
    }
    ++taken;
    const nlohmann::json metadata = {{"eTag", '"' + md5Of(bytes) + '"'}, {"size", bytes.size()}};
    objects.push_back({{"name", ask.kind == ListingKind::byCursor ? name : rest},
                       {"id", "id-" + name},
                       {"metadata", metadata}});
  }
  if (ask.kind == ListingKind::byOffset) {
    return responded(200, objects.dump(), {{"content-type", "application/json"}});
  }
  nlohmann::json page = {
      {"hasNext", more}, {"folders", nlohmann::json::array()}, {"objects", objects}};
  // A further page implies a full one, so there is a last object to name as long as the limit is
  // at least 1.
  if (more) {
    page["nextCursor"] = objects.back()["name"];
  }
  return responded(200, page.dump(), {{"content-type", "application/json"}});
}

RequestTicket ScriptedRequests::list(const ListingAsk& ask, ListDone done) {
  std::string label =
      ask.kind == ListingKind::byCursor
          ? "LIST " + ask.folder + (ask.cursor.empty() ? "" : " after " + ask.cursor)
          : "LIST by offset " + ask.folder + " from " + std::to_string(ask.offset);
  if (ask.limit > 0) {
    label += " limit " + std::to_string(ask.limit);
  }
  return start(std::move(label), {}, listingOf(ask), [ask, done = std::move(done)](Ending end) {
    done(listedOf(sendEndOf(std::move(end)), ask));
  });
}

RequestTicket ScriptedRequests::send(Sending sending, const FileSource& file, SendDone done) {
  const auto& path = file.path();
  const bool create = sending == Sending::create;
  // Judged at the start, so two creates of one path in flight together both end as stored by
  // default.
  const bool exists = objects_.count(path) > 0;
  Ending byDefault = create && exists ? refusedWith(409, "Duplicate", "The resource already exists")
                                      : storedKey(path);
  return start(std::string(create ? "POST " : "PUT ") + path, {}, std::move(byDefault),
               [this, path, done = std::move(done)](Ending end) {
                 // Scripted endings pass the same test, so a scripted 200 without "Key" stores
                 // nothing. The file is read now, not at the start, so a change made to it in
                 // flight is what gets stored.
                 if (!end.failure && end.response && end.response->status() == 200 &&
                     end.response->body().find("\"Key\"") != std::string::npos) {
                   objects_[path] = bytesOf(path);
                 }
                 done(sendEndOf(std::move(end)));
               });
}

RequestTicket ScriptedRequests::createUpload(const FileSource& file, bool upsert, SendDone done) {
  // The ticket counter moves on with each start, which gives each upload a location of its own.
  const auto location = uploadsUrl() + "/" + std::to_string(nextTicket_);
  Ending byDefault = !upsert && objects_.count(file.path()) > 0
                         ? responded(409, "The resource already exists")
                         : responded(201, "", {{"location", location}, {"tus-resumable", "1.0.0"}});
  return start("create " + file.path(), {}, std::move(byDefault),
               [this, location, done = std::move(done)](Ending end) {
                 // A scripted 201 also registers the location made here, whatever location its own
                 // headers give.
                 if (!end.failure && end.response && end.response->status() == 201) {
                   uploads_[location] = 0;
                 }
                 done(sendEndOf(std::move(end)));
               });
}

// Both file and digest are held by reference until the request ends or is dropped, so they must
// live that long.
RequestTicket ScriptedRequests::patchUpload(const UploadTarget& upload, const FileSource& file,
                                            RunningDigest& digest, std::uint64_t begin,
                                            std::uint64_t end, std::chrono::milliseconds delay,
                                            SendDone done) {
  const auto label =
      "PATCH " + file.path() + " " + std::to_string(begin) + "-" + std::to_string(end);
  // The script is read here because the done function must know whether the ending was scripted.
  // Without one, a plain Ending is queued for start to take; going to the front keeps later
  // endings in order.
  auto script = scripted(label);
  const bool asScripted = script.has_value();
  Ending ending = asScripted ? std::move(*script) : Ending{};
  scripts_[label].push_front(ending); // taken again by start, with the action run first
  return start(label, delay, {},
               [this, &file, &digest, location = upload.location, begin, end, asScripted,
                done = std::move(done)](Ending ended) {
                 // Looked up at the end, as deleteUpload may have removed the upload meanwhile. A
                 // wrong offset takes no bytes: PATCH 4-8 on an upload standing at 2 gets 404
                 // unless scripted.
                 auto held = uploads_.find(location);
                 if (held == uploads_.end() || held->second != begin) {
                   done(sendEndOf(asScripted ? std::move(ended) : responded(404, "")));
                   return;
                 }
                 // The body goes out: as much of it as the service takes.
                 const auto taken = asScripted ? std::min(ended.kept, end - begin) : end - begin;
                 // With PATCH 0-4 scripted to keep 2, only bytes 0 to 2 are read and the upload
                 // stands at 2, as the next HEAD upload tells.
                 FileWindowBody body(file, digest, begin, begin + taken);
                 std::string buffer(64 * 1024, '\0');
                 try {
                   while (body.read(buffer.data(), buffer.size()) > 0) {
                   }
                 } catch (...) {
                   // A failed read replaces even a scripted ending and leaves the upload's offset
                   // where it was.
                   done(sendEndOf(failedWith(std::current_exception(), {})));
                   return;
                 }
                 held->second = begin + taken;
                 // The object appears once all bytes are in, even when the script then ends the
                 // PATCH as a failure. The upload itself stays listed at its full offset.
                 if (held->second == file.size()) {
                   objects_[file.path()] = bytesOf(file.path());
                 }
                 if (!asScripted) {
                   ended = responded(204, "", {{"upload-offset", std::to_string(held->second)}});
                 }
                 done(sendEndOf(std::move(ended)));
               });
}

RequestTicket ScriptedRequests::headUpload(const UploadTarget& upload, const std::string& path,
                                           std::chrono::milliseconds delay, SendDone done) {
  const auto held = uploads_.find(upload.location);
  Ending byDefault = held == uploads_.end()
                         ? responded(404, "")
                         : responded(200, "", {{"upload-offset", std::to_string(held->second)}});
  return start("HEAD upload " + path, delay, std::move(byDefault),
               [done = std::move(done)](Ending end) { done(sendEndOf(std::move(end))); });
}

RequestTicket ScriptedRequests::deleteUpload(const UploadTarget& upload, const std::string& path,
                                             SendDone done) {
  // Gone at once, whatever the script says of the DELETE, so a PATCH still in flight finds no
  // upload.
  uploads_.erase(upload.location);
  return start("DELETE " + path, {}, responded(204, ""),
               [done = std::move(done)](Ending end) { done(sendEndOf(std::move(end))); });
}

void ScriptedRequests::runUntilOneEnds() {
  if (flying_.empty()) {
    return;
  }
  // The first to end is the one due soonest; of those due alike, the first started.
  const auto next =
      std::min_element(flying_.begin(), flying_.end(), [](const auto& a, const auto& b) {
        return a.endsAt < b.endsAt || (a.endsAt == b.endsAt && a.ticket < b.ticket);
      });
  turn_ = std::max(turn_, next->endsAt);
  // The request is moved out and erased before done runs, since done may start others, and growing
  // flying_ would invalidate next.
  auto ended = std::move(*next);
  flying_.erase(next);
  ended.done(std::move(ended.ending));
}

bool ScriptedRequests::runUntilOneEndsOrReadable(int descriptor) {
  if (flying_.empty()) {
    return false;
  }
  pollfd watched{descriptor, POLLIN, 0};
  // A timeout of 0 only looks, without waiting. When the descriptor is ready, no request ends and
  // the turn stands still.
  if (::poll(&watched, 1, 0) > 0) {
    return true;
  }
  runUntilOneEnds();
  return false;
}

bool ScriptedRequests::dropIfUnsent(RequestTicket ticket) {
  const auto found = std::find_if(flying_.begin(), flying_.end(),
                                  [ticket](const auto& each) { return each.ticket == ticket; });
  if (found == flying_.end()) {
    return false;
  }
  // Refused drops are logged too, but a ticket no longer in flight leaves no trace.
  log_.push_back("drop if unsent " + found->label +
                 (found->ending.unsent ? ": dropped" : ": kept"));
  if (!found->ending.unsent) {
    return false;
  }
  flying_.erase(found);
  return true;
}

// The done function is never called, so what it would have stored is not; an unknown ticket is
// ignored.
void ScriptedRequests::drop(RequestTicket ticket) {
  const auto found = std::find_if(flying_.begin(), flying_.end(),
                                  [ticket](const auto& each) { return each.ticket == ticket; });
  if (found != flying_.end()) {
    log_.push_back("drop " + found->label);
    flying_.erase(found);
  }
}

// Unlike drop, this logs nothing.
void ScriptedRequests::dropAll() {
  flying_.clear();
}

} // namespace dorvs::testing
