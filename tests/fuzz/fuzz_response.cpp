// Feeds arbitrary responses to handleResponse. The input is read as two bytes of status,
// then header lines "name:value" up to an empty line, then the body. Only the failures
// a response may raise may leave; anything else aborts.
#include "common/format_error.hpp"
#include "storage/errors.hpp"
#include "storage/json.hpp"
#include "storage/response.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t maxHeaders = 4;

std::string lowerCased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

// Takes header lines off the front of input until an empty line or the header limit.
dorvs::Headers takeHeaders(std::string_view& input) {
  dorvs::Headers headers;
  while (headers.size() < maxHeaders) {
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) {
      break;
    }
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end + 1);
    if (line.empty()) {
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers[lowerCased(line)] = "";
    } else {
      headers[lowerCased(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
  }
  return headers;
}

int statusOf(std::string_view input) {
  return (static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1])) % 1000;
}

void judge(int status, std::string_view input) {
  dorvs::Headers headers = takeHeaders(input);
  const dorvs::ServiceResponse response(status, std::move(headers), std::string(input));
  const dorvs::JsonValue value = dorvs::handleResponse(response);
  if (status < 200 || status > 299) {
    std::abort();
  }
  dorvs::textForm(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int status = statusOf(input);
  try {
    judge(status, input.substr(2));
  } catch (const dorvs::StorageError&) {
  } catch (const dorvs::FormatError&) {
  } catch (const dorvs::TypeMismatchError&) {
  } catch (const std::invalid_argument&) {
    if (status >= 100) {
      std::abort();
    }
  } catch (...) {
    std::abort();
  }
  return 0;
}
