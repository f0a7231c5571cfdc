#include "upload/earlier_record.hpp"

#include "storage/resumable_protocol.hpp"

namespace dorvs {

std::optional<UploadRecord> readEarlierRecord(RecordLock& lock, const std::string& uploadsUrl,
                                              const NoticeSink& notice) {
  auto record = lock.read(notice);
  if (!record) {
    return record;
  }
  auto location = checkRecordedLocation(record->location, uploadsUrl);
  if (!location.refusal.empty()) {
    // Anyone who could write the record may have named another host: the key stays home.
    lock.remove();
    notice(location.refusal + "; starting a new upload");
    return std::nullopt;
  }
  record->location = std::move(location.url);
  return record;
}

} // namespace dorvs
