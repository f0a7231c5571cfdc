#include "storage/json.hpp"

#include "common/format_error.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace dorvs {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Drops the library's "[json.exception.parse_error.101] " tag from its message.
std::string withoutLibraryTag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return std::string(message);
}

std::string realNumberText(const JsonValue& value) {
  const double number = value.get<double>();
  if (std::isinf(number)) {
    return number < 0 ? "-Infinity" : "Infinity";
  }
  if (std::isnan(number)) {
    return "NaN";
  }
  return value.dump();
}

// Appends the text form of a value that holds no other values.
void appendScalar(const JsonValue& value, std::string& out) {
  switch (value.type()) {
  case JsonValue::value_t::string:
    out += value.get_ref<const JsonValue::string_t&>();
    break;
  case JsonValue::value_t::number_integer:
    out += std::to_string(value.get<JsonValue::number_integer_t>());
    break;
  case JsonValue::value_t::number_unsigned:
    out += std::to_string(value.get<JsonValue::number_unsigned_t>());
    break;
  case JsonValue::value_t::number_float:
    out += realNumberText(value);
    break;
  case JsonValue::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    break;
  case JsonValue::value_t::null:
    out += "null";
    break;
  default:
    out += value.dump();
    break;
  }
}

// An array or object being written, and the index of its next item.
struct OpenContainer {
  const JsonValue* container;
  std::size_t next;
};

} // namespace

std::string kindOf(const JsonValue& value) {
  switch (value.type()) {
  case JsonValue::value_t::object:
    return "an object";
  case JsonValue::value_t::array:
    return "an array";
  case JsonValue::value_t::string:
    return "a text";
  case JsonValue::value_t::number_integer:
  case JsonValue::value_t::number_unsigned:
  case JsonValue::value_t::number_float:
    return "a number";
  case JsonValue::value_t::boolean:
    return value.get<bool>() ? "true" : "false";
  case JsonValue::value_t::null:
    return "null";
  default:
    return "a value of another kind";
  }
}

JsonValue parseJson(std::string_view text) {
  if (text.starts_with(byteOrderMark)) {
    throw FormatError("Invalid JSON: the text begins with a byte order mark.");
  }
  // The library takes a NUL character for the end of the text and would ignore the rest.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw FormatError("Invalid JSON: a NUL character at byte offset " + std::to_string(nul) + ".");
  }
  try {
    return JsonValue::parse(text, nullptr, true, false);
  } catch (const JsonValue::exception& error) {
    throw FormatError("Invalid JSON: " + withoutLibraryTag(error.what()));
  }
}

// Walks the value with its own stack rather than recursion: a response may nest
// arrays and objects far deeper than the native stack allows.
std::string textForm(const JsonValue& value) {
  std::string out;
  std::vector<OpenContainer> open;
  const auto begin = [&](const JsonValue& item) {
    if (item.is_object()) {
      out += '{';
      open.push_back({&item, 0});
    } else if (item.is_array()) {
      out += '[';
      open.push_back({&item, 0});
    } else {
      appendScalar(item, out);
    }
  };

  begin(value);
  while (!open.empty()) {
    const JsonValue& container = *open.back().container;
    const std::size_t index = open.back().next;
    if (index == container.size()) {
      out += container.is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    ++open.back().next;
    if (index > 0) {
      out += ", ";
    }
    if (container.is_object()) {
      const auto& members = container.get_ref<const JsonValue::object_t&>();
      const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(index));
      out += member.first;
      out += ": ";
      begin(member.second);
    } else {
      begin(container[index]);
    }
  }
  return out;
}

} // namespace dorvs
