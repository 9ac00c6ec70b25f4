// The JSON documents that cross a helper's boundary, as the fuzz targets
// judge them: which texts are documents at all, which members with which JSON
// types make a registration request, an enrollment request or a page, and the
// one Base64 text of given bytes. Written here, apart from the decoders under
// test, so that a target's verdict never comes from the code it checks.
//
// nlohmann's parser only tokenises; every rule about what a document must
// hold is in this file.
#ifndef VESK_FUZZ_DOCUMENT_RULES_H_
#define VESK_FUZZ_DOCUMENT_RULES_H_

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"

namespace vesk::fuzz {

// Whether no object in `text` names a member twice, the names compared as
// decoded ("a" and "\u0061" are one), seen through nlohmann's parser callback
// as each name arrives. Says nothing about whether the text is JSON.
template <class Json = nlohmann::json>
bool NamesEachMemberOnce(std::string_view text) {
  std::vector<std::vector<std::string>> open;  // each open object's names
  bool once = true;
  const auto callback = [&](int /*depth*/, typename Json::parse_event_t event, Json& parsed) {
    using Event = typename Json::parse_event_t;
    if (event == Event::object_start) {
      open.emplace_back();
    } else if (event == Event::object_end && !open.empty()) {
      open.pop_back();
    } else if (event == Event::key && !open.empty()) {
      const auto& name = parsed.template get_ref<const std::string&>();
      for (const std::string& seen : open.back()) once = once && seen != name;
      open.back().push_back(name);
    }
    return true;
  };
  (void)Json::parse(text, callback, /*allow_exceptions=*/false);
  return once;
}

// One JSON value and nothing after it, in UTF-8 without a NUL byte (JSON has
// no place for a raw NUL, and nlohmann would stop reading at one), in which
// no object names a member twice (which value would count is left open).
inline std::optional<nlohmann::json> StrictDocument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !IsUtf8(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !NamesEachMemberOnce(text)) return std::nullopt;
  return value;
}

// A member that is a JSON integer (no fraction, no exponent: 1.0 and 1e2 are
// not integers) with a value a signed 64-bit field can hold.
inline std::optional<std::int64_t> Int64Member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

inline std::optional<std::string> StringMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Standard Base64 (RFC 4648, section 4) with padding, in its one canonical
// form: the bits that padding leaves over are zero. Nothing for any other
// text.
inline std::optional<std::vector<std::uint8_t>> CanonicalBase64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::uint32_t bits = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[group + i];
      if (c == '=') {
        // Only the last group pads, in its third and fourth places, and
        // nothing but padding follows padding.
        if (!last || i < 2) return std::nullopt;
        ++padding;
        bits <<= 6;
        continue;
      }
      if (padding > 0) return std::nullopt;
      const std::size_t value = kAlphabet.find(c);
      if (value == std::string_view::npos) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    const int keep = 3 - padding;
    if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
    for (int i = 0; i < keep; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * i)));
  }
  return bytes;
}

// A registration request line: an object with string "name" and "link", and
// "mode" a string, null or absent; other members are ignored.
struct RequestLineRule {
  std::string name;
  std::string link;
  std::optional<std::string> mode;

  static std::optional<RequestLineRule> judge(std::string_view line) {
    auto document = StrictDocument(line);
    if (!document || !document->is_object()) return std::nullopt;
    auto name = StringMember(*document, "name");
    auto link = StringMember(*document, "link");
    if (!name || !link) return std::nullopt;
    RequestLineRule rule{*name, *link, std::nullopt};
    if (const auto mode = document->find("mode"); mode != document->end()) {
      if (mode->is_string()) {
        rule.mode = mode->get<std::string>();
      } else if (!mode->is_null()) {
        return std::nullopt;
      }
    }
    return rule;
  }
};

// An enrollment request document: string "code", integer "offset" and
// boolean "complete", all required; other members are ignored.
struct EnrollmentRequestRule {
  std::string code;
  std::int64_t offset = 0;
  bool complete = false;

  static std::optional<EnrollmentRequestRule> judge(std::string_view text) {
    auto document = StrictDocument(text);
    if (!document || !document->is_object()) return std::nullopt;
    auto code = StringMember(*document, "code");
    auto offset = Int64Member(*document, "offset");
    const auto complete = document->find("complete");
    if (!code || !offset || complete == document->end() || !complete->is_boolean()) {
      return std::nullopt;
    }
    return EnrollmentRequestRule{*code, *offset, complete->get<bool>()};
  }
};

// A page document: integer "offset" and "total", and "data" the canonical
// Base64 of the page's bytes; other members are ignored.
struct PageRule {
  std::int64_t offset = 0;
  std::int64_t total = 0;
  std::vector<std::uint8_t> data;

  static std::optional<PageRule> judge(std::string_view text) {
    auto document = StrictDocument(text);
    if (!document || !document->is_object()) return std::nullopt;
    auto offset = Int64Member(*document, "offset");
    auto total = Int64Member(*document, "total");
    auto data = StringMember(*document, "data");
    if (!offset || !total || !data) return std::nullopt;
    auto bytes = CanonicalBase64(*data);
    if (!bytes) return std::nullopt;
    return PageRule{*offset, *total, std::move(*bytes)};
  }
};

}  // namespace vesk::fuzz

#endif  // VESK_FUZZ_DOCUMENT_RULES_H_
