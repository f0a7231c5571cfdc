#include "common/settings_error.hpp"
#include "storage/resumable_settings.hpp"
#include "tests/support/environment.hpp"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace dorvs {
namespace {

using testing::environmentOf;

constexpr std::uint64_t mib = 1024 * 1024;

// Returns the settings read, or the refusal's text.
std::string outcome(const std::map<std::string, std::string>& variables) {
  try {
    const auto settings = readResumableSettings(environmentOf(variables));
    // chunkSize is in bytes, and the division drops a remainder. The suffix makes it visible: 6
    // MiB and one byte would give "6 MiB and a part".
    return std::string(settings.uploads == ResumableUploads::on ? "on" : "off") + ", " +
           std::to_string(settings.chunkSize / mib) + " MiB" +
           (settings.chunkSize % mib == 0 ? "" : " and a part");
  } catch (const SettingsError& error) {
    return error.what();
  }
}

TEST(ResumableSettingsTest, ReadsTheSwitchAndTheChunkSize) {
  const std::string badSwitch =
      "DORVS_RESUMABLE must be 1 (send files larger than one chunk by resumable uploads), or 0 "
      "or empty (send each file in one request)";
  const std::string badChunk = "DORVS_CHUNK_MIB must be a whole number of MiB per chunk from 1 "
                               "to 64, in digits only (unset, it is 6)";
  // An empty switch means off, but an empty chunk size is refused; leaving it unset gives 6. The
  // switch is matched as text, so "01" fails, while the chunk size is a decimal number in which
  // "008" is 8. The twenty nines exceed 64 bits and have to be refused, not wrapped into the
  // range.
  const struct {
    std::map<std::string, std::string> variables;
    std::string outcome;
  } cases[] = {
      {{}, "off, 6 MiB"},
      {{{"DORVS_RESUMABLE", ""}}, "off, 6 MiB"},
      {{{"DORVS_RESUMABLE", "0"}}, "off, 6 MiB"},
      {{{"DORVS_RESUMABLE", "1"}}, "on, 6 MiB"},
      {{{"DORVS_RESUMABLE", "1"}, {"DORVS_CHUNK_MIB", "1"}}, "on, 1 MiB"},
      {{{"DORVS_RESUMABLE", "1"}, {"DORVS_CHUNK_MIB", "64"}}, "on, 64 MiB"},
      {{{"DORVS_RESUMABLE", "1"}, {"DORVS_CHUNK_MIB", "008"}}, "on, 8 MiB"},
      {{{"DORVS_CHUNK_MIB", "16"}}, "off, 16 MiB"},
      {{{"DORVS_RESUMABLE", "yes"}}, badSwitch},
      {{{"DORVS_RESUMABLE", "true"}}, badSwitch},
      {{{"DORVS_RESUMABLE", "01"}}, badSwitch},
      {{{"DORVS_RESUMABLE", "2"}}, badSwitch},
      {{{"DORVS_RESUMABLE", " 1"}}, badSwitch},
      {{{"DORVS_RESUMABLE", "1 "}}, badSwitch},
      // The chunk size is checked whether resumable uploads are on or not.
      {{{"DORVS_CHUNK_MIB", ""}}, badChunk},
      {{{"DORVS_RESUMABLE", "1"}, {"DORVS_CHUNK_MIB", ""}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "0"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "000"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "65"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "-6"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "+6"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "6 "}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "6M"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "5.5"}}, badChunk},
      {{{"DORVS_CHUNK_MIB", "99999999999999999999"}}, badChunk},
  };
  for (const auto& example : cases) {
    // The quotes make spaces and empty values visible in the failure text.
    std::string shown;
    for (const auto& [name, value] : example.variables) {
      shown += name + "=\"" + value + "\" ";
    }
    EXPECT_EQ(outcome(example.variables), example.outcome) << shown;
  }
}

} // namespace
} // namespace dorvs
