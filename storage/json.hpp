#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dorvs {

// A decoded JSON value; objects keep their members in body order.
using JsonValue = nlohmann::ordered_json;

// Parses RFC 8259 JSON text (any value at the top level); throws FormatError.
JsonValue parseJson(std::string_view text);

// Names the kind of a value for messages: "an object", "an array", "a text", "a number",
// "true", "false" or "null".
std::string kindOf(const JsonValue& value);

// Writes a value as plain text: {name: value, ...}, [a, b], texts without quotes.
std::string textForm(const JsonValue& value);

} // namespace dorvs
