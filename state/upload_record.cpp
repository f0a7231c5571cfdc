/*
 * Turns the record of an unfinished upload into JSON text and back, and condenses a file's stat
 * result into the identity kept in that record. Writing builds the JSON tree and prints it without
 * checking any limits. Reading is strict: small helpers each fetch one member, check its type and
 * range and return nothing on a mismatch, and one missing or unfit member refuses the whole
 * record. Nothing here touches the disk or keeps state between calls.
 */
#include "state/upload_record.hpp"

#include "common/file_times.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace dorvs {
namespace {

using Json = nlohmann::ordered_json;

// The shape of the text; a record of another version is not read.
constexpr int recordVersion = 1;
constexpr std::size_t maxOriginLength = 1024;
// Also the largest value that signedNumber can hand back without wrapping.
constexpr std::uint64_t largestSize = std::numeric_limits<std::int64_t>::max();

// Returns the time in nanoseconds, held at the bounds for a time set past the year 2262.
std::int64_t nanoseconds(const timespec& time) {
  constexpr std::int64_t perSecond = 1'000'000'000;
  std::int64_t value = 0;
  // The product may overflow, and so may the sum: 9223372036 s and 854775807 ns give exactly the
  // highest value, and one nanosecond more is held there.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), perSecond, &value) ||
      __builtin_add_overflow(value, static_cast<std::int64_t>(time.tv_nsec), &value)) {
    // After an overflow, value holds wrapped bits, so the sign of the seconds picks the bound.
    return time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

bool isVisibleAscii(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they lie below
    // 0x21, otherwise above 0x7E. A space fails too.
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

// Returns the member's text when it is a text of 1 to limit visible ASCII characters.
std::optional<std::string> visibleText(const Json& object, const char* name, std::size_t limit) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  auto text = found->get<std::string>();
  if (text.empty() || text.size() > limit || !isVisibleAscii(text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> anyText(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<bool> boolean(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

// Returns the member when it is a whole number from lowest to highest.
std::optional<std::uint64_t> unsignedNumber(const Json& object, const char* name,
                                            std::uint64_t lowest, std::uint64_t highest) {
  const auto found = object.find(name);
  // The parser stores a whole number without a minus sign as unsigned, so -1 and 1.0 are both
  // refused here.
  if (found == object.end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto value = found->get<std::uint64_t>();
  if (value < lowest || value > highest) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> signedNumber(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) {
    return std::nullopt;
  }
  // A whole number may be stored as unsigned, and the conversion below would wrap it:
  // 9223372036854775808 would come back as the lowest negative number.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > largestSize) {
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

std::optional<FileIdentity> fileFrom(const Json& record) {
  const auto found = record.find("file");
  if (found == record.end() || !found->is_object()) {
    return std::nullopt;
  }
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const auto device = unsignedNumber(*found, "device", 0, max);
  const auto inode = unsignedNumber(*found, "inode", 0, max);
  const auto size = unsignedNumber(*found, "size", 0, largestSize);
  const auto modified = signedNumber(*found, "modifiedNs");
  const auto changed = signedNumber(*found, "changedNs");
  // These test presence, not value: an empty file's size of 0 is accepted.
  if (!device || !inode || !size || !modified || !changed) {
    return std::nullopt;
  }
  return FileIdentity{*device, *inode, *size, *modified, *changed};
}

} // namespace

FileIdentity fileIdentity(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                          const timespec& modified, const timespec& statusChanged) {
  // The values go in by position, so their order must stay that of the fields in FileIdentity.
  return {device, inode, size, nanoseconds(modified), nanoseconds(statusChanged)};
}

FileIdentity identityOf(const struct stat& status) {
  return fileIdentity(static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::uint64_t>(status.st_size), modificationTime(status),
                      statusChangeTime(status));
}

std::string recordText(const UploadRecord& record) {
  // The library reads a braced list as an object only when each element is a pair that starts with
  // a string; one element of another shape would make it an array.
  const Json text = {
      {"version", recordVersion},
      {"location", record.location},
      {"origin", record.origin},
      {"objectName", record.objectName},
      {"upsert", record.upsert},
      {"chunkSize", record.chunkSize},
      {"file",
       {{"device", record.file.device},
        {"inode", record.file.inode},
        {"size", record.file.size},
        {"modifiedNs", record.file.modifiedNs},
        {"changedNs", record.file.changedNs}}},
  };
  // A name that is not UTF-8 is written with replacement characters; it then reads back as
  // another name, and the record as one of another upload.
  return text.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

std::optional<UploadRecord> recordFromText(std::string_view text) {
  // The parser would take a NUL character for the end of the text.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  const auto json = Json::parse(text, nullptr, false, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  // Lowest and highest are the same, so just the current version passes.
  const auto version = unsignedNumber(json, "version", recordVersion, recordVersion);
  auto location = visibleText(json, "location", maxRecordedLocationLength);
  auto origin = visibleText(json, "origin", maxOriginLength);
  auto objectName = anyText(json, "objectName");
  const auto upsert = boolean(json, "upsert");
  const auto chunkSize = unsignedNumber(json, "chunkSize", 1, maxRecordedChunkSize);
  const auto file = fileFrom(json);
  // The name's presence is tested before its emptiness, as reading an absent optional is
  // undefined. An upsert of false passes, since its presence is what counts.
  if (!version || !location || !origin || !objectName || objectName->empty() || !upsert ||
      !chunkSize || !file) {
    return std::nullopt;
  }
  return UploadRecord{
      std::move(*location), std::move(*origin), std::move(*objectName), *upsert, *chunkSize, *file};
}

} // namespace dorvs
