#pragma once

#include "storage/response.hpp"

#include <string>
#include <string_view>

namespace dorvs {

enum class TextEncoding { utf8, latin1, usAscii };

// Chooses the body's encoding from the charset of its Content-Type; throws FormatError.
TextEncoding textEncodingFor(const Headers& headers);

// Decodes bytes into UTF-8 text; throws FormatError for bytes invalid in a strict encoding.
std::string decodeText(std::string_view bytes, TextEncoding encoding);

} // namespace dorvs
