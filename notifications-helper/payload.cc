#include "payload.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "text/characters.h"
#include "text/json_text.h"

namespace vesk::notifications {
namespace {

using Json = nlohmann::json;

// Large enough that a big input is drained in few reads, small enough to live
// on the stack.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

NotificationError JsonError(std::string description) {
  return NotificationError{std::string(kJsonErrorDomain), 1, std::move(description)};
}

// Where a byte offset lies, as a person counts it in an editor.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

TextPosition PositionOf(std::string_view text, std::size_t offset) {
  TextPosition position;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

// The character at `offset`, named so that any byte prints safely on one line.
std::string DescribeCharacterAt(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("character '{}'", static_cast<char>(byte));
  if (byte < 0x80) return fmt::format("control character U+{:04X}", byte);
  utf8proc_int32_t codepoint = 0;
  const auto length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                       static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
  if (length < 0) return fmt::format("byte 0x{:02X}, which is not UTF-8", byte);
  return fmt::format("character U+{:04X}", codepoint);
}

// The parser stops at the byte that breaks a UTF-8 sequence; a person is
// better served by the start of the broken sequence.
std::size_t StartOfBrokenSequence(std::string_view text, std::size_t offset) {
  std::size_t start = offset;
  while (start > 0 && offset - start < 3 &&
         (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == 0) return offset;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length > 1 && offset - (start - 1) < length ? start - 1 : offset;
}

// Whether `offset` lies inside a string literal, and where that string's
// last escape sequence began. Valid up to `offset` by construction: the
// parser read that far without complaint.
struct StringContext {
  bool inside = false;
  std::size_t lastEscape = std::string_view::npos;
};

StringContext StringContextAt(std::string_view text, std::size_t offset) {
  StringContext context;
  bool escaped = false;
  for (std::size_t i = 0; i < offset; ++i) {
    const char c = text[i];
    if (!context.inside) {
      if (c == '"') context = StringContext{true, std::string_view::npos};
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
      context.lastEscape = i;
    } else if (c == '"') {
      context.inside = false;
    }
  }
  return context;
}

std::string NotValidJson(std::string_view text, std::size_t offset, std::string_view what) {
  const TextPosition at = PositionOf(text, offset);
  return fmt::format("The data is not valid JSON: {} at line {}, column {}", what, at.line,
                     at.column);
}

std::string Unexpected(std::string_view text, std::size_t offset) {
  offset = StartOfBrokenSequence(text, std::min(offset, text.size()));
  const StringContext string = StringContextAt(text, offset);
  std::string what;
  if (offset >= text.size()) {
    what = string.inside ? "unexpected end of input in a string" : "unexpected end of input";
  } else if (!string.inside) {
    what = "unexpected " + DescribeCharacterAt(text, offset);
  } else if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x20) {
    what = fmt::format("unescaped control character U+{:04X} in a string", byte);
  } else if (byte >= 0x80) {
    what = fmt::format("byte 0x{:02X} in a string is not UTF-8", byte);
  } else {
    // Inside a string any other printable character can only be wrong
    // because of the escape before it (unknown letter, bad hex digits, a
    // lone surrogate), so point at that escape.
    what = "invalid escape sequence in a string";
    if (string.lastEscape != std::string_view::npos) offset = string.lastEscape;
  }
  return NotValidJson(text, offset, what);
}

// A whole, well-formed value found where the grammar wants something else
// (a missing comma or colon, text after the end): the parser reports it only
// once it has read to the value's end.
struct MisplacedValue {
  std::string_view name;
  // Bytes of the value; zero when the parser's own token text has them.
  std::size_t length = 0;
};

std::optional<MisplacedValue> MisplacedValueIn(std::string_view message) {
  static constexpr struct {
    std::string_view token;
    MisplacedValue value;
  } kValues[] = {
      {"unexpected string literal", {"string", 0}},
      {"unexpected number literal", {"number", 0}},
      {"unexpected true literal", {"literal true", 4}},
      {"unexpected false literal", {"literal false", 5}},
      {"unexpected null literal", {"literal null", 4}},
  };
  for (const auto& [token, value] : kValues) {
    if (message.find(token) != std::string_view::npos) return value;
  }
  return std::nullopt;
}

// Only records where the parser gave up, and on what; the document itself is
// built by a second, plain parse once the text is known to be good.
class ErrorLocator final : public nlohmann::json_sax<Json> {
 public:
  // Where the trouble starts: the byte the parser stopped at, or the first
  // byte of a number out of range or of a misplaced value.
  std::size_t offset() const { return offset_; }
  bool numberOutOfRange() const { return numberOutOfRange_; }
  const std::optional<MisplacedValue>& misplaced() const { return misplaced_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& failure) override {
    // The parser counts bytes read. A number or string has just been read
    // whole and its token text is exactly its bytes; otherwise the last byte
    // read is the one that broke the text. Blaming the last byte of a whole
    // value would send a person looking for a typo that is not there.
    if (failure.id == kNumberOverflow) {
      numberOutOfRange_ = true;
      offset_ = position - std::min(position, last_token.size());
      return false;
    }
    misplaced_ = MisplacedValueIn(failure.what());
    if (misplaced_) {
      const std::size_t length = misplaced_->length != 0 ? misplaced_->length : last_token.size();
      offset_ = position - std::min(position, length);
    } else {
      offset_ = position == 0 ? 0 : position - 1;
    }
    return false;
  }

 private:
  static constexpr int kNumberOverflow = 406;
  std::size_t offset_ = 0;
  bool numberOutOfRange_ = false;
  std::optional<MisplacedValue> misplaced_;
};

std::string Describe(std::string_view text, const ErrorLocator& locator) {
  if (locator.numberOutOfRange()) {
    return NotValidJson(text, locator.offset(), "number out of range");
  }
  if (const std::optional<MisplacedValue>& misplaced = locator.misplaced()) {
    return NotValidJson(text, locator.offset(), fmt::format("unexpected {}", misplaced->name));
  }
  return Unexpected(text, locator.offset());
}

// The offset of the first byte that can start a value, past a byte order mark
// and the whitespace JSON allows.
std::size_t FirstSignificantByte(std::string_view text) {
  std::size_t offset = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\t' ||
                                  text[offset] == '\n' || text[offset] == '\r')) {
    ++offset;
  }
  return offset;
}

}  // namespace

NotificationError PayloadError() {
  return NotificationError{std::string(kVeskErrorDomain), 1, "Invalid notification payload"};
}

std::expected<BoundedInput, NotificationError> ReadToEnd(std::istream& input, std::size_t keep) {
  BoundedInput result;
  std::array<char, kReadChunk> chunk{};
  while (input) {
    input.read(chunk.data(), chunk.size());
    const auto count = static_cast<std::size_t>(input.gcount());
    result.total += count;
    if (result.kept.size() < keep) {
      result.kept.append(chunk.data(), std::min(count, keep - result.kept.size()));
    }
  }
  if (input.bad()) {
    return std::unexpected(NotificationError{std::string(kVeskErrorDomain), 2,
                                             "Could not read the notification payload"});
  }
  return result;
}

std::expected<std::vector<PayloadElement>, NotificationError> ParsePayload(std::string_view bytes) {
  const std::size_t first = FirstSignificantByte(bytes);
  if (first < bytes.size() && bytes[first] != '[' && bytes[first] != '{') {
    const TextPosition at = PositionOf(bytes, first);
    return std::unexpected(JsonError(fmt::format(
        "The data is not a JSON array or object: it begins with {} at line {}, column {}",
        DescribeCharacterAt(bytes, first), at.line, at.column)));
  }
  Json document = text::parseDocument(bytes);
  if (document.is_discarded()) {
    // The locator's parser, like the document's, stops at a NUL byte; when it
    // finds nothing wrong, the first NUL is where the text goes wrong.
    ErrorLocator locator;
    if (Json::sax_parse(bytes, &locator)) {
      if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(JsonError(Unexpected(bytes, nul)));
      }
      // Well-formed, but an object names a member twice: which value counts
      // is left open, so the text is no document (text/json_text.h).
      if (const auto repeated = text::firstRepeatedMember(bytes)) {
        return std::unexpected(JsonError(fmt::format(
            "The data is not valid JSON: the member name {} appears twice in one object",
            Json(std::get<std::string>(repeated->back())).dump(-1, ' ', /*ensure_ascii=*/true))));
      }
      return std::unexpected(JsonError(Unexpected(bytes, bytes.size())));
    }
    return std::unexpected(JsonError(Describe(bytes, locator)));
  }

  if (!document.is_array()) return std::unexpected(PayloadError());
  std::vector<PayloadElement> elements;
  elements.reserve(document.size());
  for (const Json& value : document) {
    if (!value.is_object()) return std::unexpected(PayloadError());
    PayloadElement element;
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) return std::unexpected(PayloadError());
      element.emplace(key, text.get<std::string>());
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

std::vector<NotificationRequest> NotificationRequests(const std::vector<PayloadElement>& elements) {
  std::vector<NotificationRequest> requests;
  const std::size_t considered = std::min(elements.size(), kConsideredElements);
  for (std::size_t i = 0; i < considered; ++i) {
    const PayloadElement& element = elements[i];
    const auto id = element.find("id");
    const auto title = element.find("title");
    if (id == element.end() || title == element.end()) continue;
    const auto body = element.find("body");
    NotificationRequest request;
    request.identifier = id->second;
    request.content.title = text::firstCharacters(title->second, kMaximumTitleCharacters);
    request.content.body = body == element.end()
                               ? std::string()
                               : text::firstCharacters(body->second, kMaximumBodyCharacters);
    request.content.sound = NotificationSound::Default;
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace vesk::notifications
