#pragma once

#include "common/line_output.hpp"
#include "state/upload_records.hpp"

#include <optional>
#include <string>

namespace dorvs {

// Returns the record of an earlier run's upload when it may be resumed: one that the lock
// reads, and whose location leads to uploadsUrl's origin. Removes a record that leads
// elsewhere. Tells through notice, as "{why}; starting a new upload", each record it does
// not return for a reason of its own. Throws StateFolderError.
std::optional<UploadRecord> readEarlierRecord(RecordLock& lock, const std::string& uploadsUrl,
                                              const NoticeSink& notice);

} // namespace dorvs
