/*
 * Turns two environment variables into the switch for resumable uploads and a chunk size in bytes,
 * so that the rest of the program need not know the variables or their unit.
 */
#include "storage/resumable_settings.hpp"

#include "common/settings_error.hpp"

#include <string_view>

namespace dorvs {
namespace {

constexpr std::string_view resumableName = "DORVS_RESUMABLE";
constexpr std::string_view chunkName = "DORVS_CHUNK_MIB";

ResumableUploads readResumableUploads(const Environment& environment) {
  const auto value = environment(std::string(resumableName));
  // The match is exact: "true" or "01" is refused below and not taken as on or off.
  if (!value || value->empty() || *value == "0") {
    return ResumableUploads::off;
  }
  if (*value == "1") {
    return ResumableUploads::on;
  }
  throw SettingsError(std::string(resumableName) +
                      " must be 1 (send files larger than one chunk by resumable uploads), or "
                      "0 or empty (send each file in one request)");
}

} // namespace

ResumableSettings readResumableSettings(const Environment& environment) {
  const auto uploads = readResumableUploads(environment);
  const auto mebibytes = readWholeNumber(environment, chunkName, 1, maxChunkMebibytes,
                                         defaultChunkMebibytes, "MiB per chunk");
  // Shifting by 20 multiplies by 1048576, so 6 MiB become 6291456 bytes; the cast comes first so
  // that the shift works in 64 bits.
  return {uploads, static_cast<std::uint64_t>(mebibytes) << 20};
}

} // namespace dorvs
