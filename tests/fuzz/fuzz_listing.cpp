// Feeds arbitrary pages to listedOf. The input is read as one byte that picks the listing
// (even: list-v2 from a cursor, odd: the older one from an offset), two bytes of status,
// then the body. Whatever the page holds, listedOf returns: a failure is the page's, and a
// next page always lies beyond the one asked.
#include "storage/bucket_requests.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void judge(const dorvs::ListingAsk& ask, int status, std::string_view body) {
  dorvs::SendEnd end;
  end.response.emplace(status, dorvs::Headers{{"content-type", "application/json"}},
                       std::string(body));
  const auto listed = dorvs::listedOf(end, ask);
  const bool failed = listed.failure != nullptr;
  if (failed == listed.whatFailed.empty() || (failed && (!listed.objects.empty() || listed.next))) {
    std::abort();
  }
  if (listed.notAvailable && (failed || ask.kind != dorvs::ListingKind::byCursor)) {
    std::abort();
  }
  if (listed.next && (listed.next->kind != ask.kind || listed.next->folder != ask.folder ||
                      (ask.kind == dorvs::ListingKind::byCursor
                           ? listed.next->cursor.empty() || listed.next->cursor == ask.cursor
                           : listed.next->offset <= ask.offset))) {
    std::abort();
  }
  for (const auto& object : listed.objects) {
    if (ask.kind == dorvs::ListingKind::byOffset && !object.name.starts_with(ask.folder)) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto kind = data[0] % 2 == 0 ? dorvs::ListingKind::byCursor : dorvs::ListingKind::byOffset;
  const int status = (data[1] << 8 | data[2]) % 1000;
  if (status < 100) {
    return 0; // no status of HTTP
  }
  const dorvs::ListingAsk ask{kind, "a/", kind == dorvs::ListingKind::byCursor ? "c1" : "", 1000};
  try {
    judge(ask, status, input.substr(3));
  } catch (...) {
    std::abort();
  }
  return 0;
}
