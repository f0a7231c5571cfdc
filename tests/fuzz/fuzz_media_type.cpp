// Feeds arbitrary bytes to the Content-Type reader and the text decoders: only a
// FormatError may leave them, and what they return must hold together.
#include "common/format_error.hpp"
#include "storage/media_type.hpp"
#include "storage/text_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isLowerCase(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      return false;
    }
  }
  return true;
}

void readMediaType(std::string_view input) {
  try {
    const dorvs::MediaType mediaType = dorvs::parseMediaType(input);
    check(!mediaType.type.empty() && !mediaType.subtype.empty());
    check(isLowerCase(mediaType.type) && isLowerCase(mediaType.subtype));
    for (const auto& [name, value] : mediaType.parameters) {
      check(!name.empty() && value.size() <= input.size());
    }
  } catch (const dorvs::FormatError&) {
  }
  try {
    dorvs::textEncodingFor({{"content-type", std::string(input)}});
  } catch (const dorvs::FormatError&) {
  }
}

void decode(std::string_view input) {
  // Latin-1 never fails, and always gives valid UTF-8 of one or two bytes per input byte.
  const std::string latin1 = dorvs::decodeText(input, dorvs::TextEncoding::latin1);
  check(latin1.size() >= input.size() && latin1.size() <= 2 * input.size());
  check(dorvs::decodeText(latin1, dorvs::TextEncoding::utf8) == latin1);
  try {
    check(dorvs::decodeText(input, dorvs::TextEncoding::utf8) == input);
  } catch (const dorvs::FormatError&) {
  }
  try {
    check(dorvs::decodeText(input, dorvs::TextEncoding::usAscii) == input);
    check(latin1 == input);
  } catch (const dorvs::FormatError&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    readMediaType(input);
    decode(input);
  } catch (...) {
    std::abort();
  }
  return 0;
}
