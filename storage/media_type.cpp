#include "storage/media_type.hpp"

#include "common/ascii.hpp"
#include "common/format_error.hpp"

#include <cstddef>
#include <optional>

namespace dorvs {

namespace {

// The token rule, written as the regular expression the message names.
constexpr std::string_view expectedToken =
    R"msg(Invalid media type: expected /[^()<>@,;:"\\/[\]?={} \t\x00-\x1F\x7F]+/.)msg";
constexpr std::string_view expectedSlash = R"(Invalid media type: expected "/".)";
constexpr std::string_view expectedEquals = R"(Invalid media type: expected "=".)";
constexpr std::string_view expectedQuotedString = "Invalid media type: expected quoted string.";
constexpr std::string_view expectedEnd = "Invalid media type: expected no more input.";

bool isControl(unsigned char c) {
  return c <= 0x1F || c == 0x7F;
}

bool isLineBreak(unsigned char c) {
  return c == '\r' || c == '\n';
}

bool isTokenChar(unsigned char c) {
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return !isControl(c) && separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Replaces every backslash and the character after it by that character; a backslash
// with nothing after it stays.
std::string unescaped(std::string_view content) {
  std::string value;
  value.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\\' && i + 1 < content.size()) {
      ++i;
    }
    value += content[i];
  }
  return value;
}

// Reads a Content-Type value from left to right; each reader stops at the first
// character that does not fit and names what it expected.
class MediaTypeReader {
public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  MediaType read() {
    MediaType mediaType;
    skipWhiteSpace();
    mediaType.type = asciiLowerCase(readToken());
    expect('/', expectedSlash);
    mediaType.subtype = asciiLowerCase(readToken());
    skipWhiteSpace();
    while (take(';')) {
      skipWhiteSpace();
      std::string name(readToken());
      expect('=', expectedEquals);
      std::string value = readParameterValue();
      skipWhiteSpace();
      mediaType.parameters.emplace_back(std::move(name), std::move(value));
    }
    if (position_ != text_.size()) {
      throw FormatError(std::string(expectedEnd));
    }
    return mediaType;
  }

private:
  bool atEnd() const { return position_ == text_.size(); }
  unsigned char peek(std::size_t ahead = 0) const {
    return static_cast<unsigned char>(text_[position_ + ahead]);
  }

  bool take(char c) {
    if (atEnd() || text_[position_] != c) {
      return false;
    }
    ++position_;
    return true;
  }

  void expect(char c, std::string_view message) {
    if (!take(c)) {
      throw FormatError(std::string(message));
    }
  }

  // Skips runs of spaces and tabs, each of which may follow a CR LF.
  void skipWhiteSpace() {
    for (;;) {
      std::size_t runStart = position_;
      if (text_.substr(position_).starts_with("\r\n")) {
        runStart += 2;
      }
      if (runStart == text_.size() || !isBlank(text_[runStart])) {
        return;
      }
      position_ = runStart;
      while (!atEnd() && isBlank(text_[position_])) {
        ++position_;
      }
    }
  }

  std::optional<std::string_view> tryToken() {
    const std::size_t start = position_;
    while (!atEnd() && isTokenChar(peek())) {
      ++position_;
    }
    if (position_ == start) {
      return std::nullopt;
    }
    return text_.substr(start, position_ - start);
  }

  std::string_view readToken() {
    const std::optional<std::string_view> token = tryToken();
    if (!token) {
      throw FormatError(std::string(expectedToken));
    }
    return *token;
  }

  std::string readParameterValue() {
    if (const std::optional<std::string_view> token = tryToken()) {
      return std::string(*token);
    }
    return readQuotedString();
  }

  // A quoted string ends at the first double quote after the opening one, even after a
  // backslash. Control characters may stand inside only right after a backslash, and
  // line breaks not at all.
  std::string readQuotedString() {
    if (!take('"')) {
      throw FormatError(std::string(expectedQuotedString));
    }
    const std::size_t start = position_;
    while (!atEnd() && peek() != '"') {
      const unsigned char c = peek();
      if (isControl(c) && (isLineBreak(c) || position_ == start || text_[position_ - 1] != '\\')) {
        throw FormatError(std::string(expectedQuotedString));
      }
      ++position_;
    }
    if (atEnd()) {
      throw FormatError(std::string(expectedQuotedString));
    }
    const std::string_view content = text_.substr(start, position_ - start);
    ++position_;
    return unescaped(content);
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

} // namespace

MediaType parseMediaType(std::string_view value) {
  return MediaTypeReader(value).read();
}

} // namespace dorvs
