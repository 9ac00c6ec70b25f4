// Strict JSON documents: the whole text is one JSON value (RFC 8259), with
// nothing but whitespace after it, in which no object names a member twice.
//
// nlohmann's parser takes a NUL byte for the end of its input, so a document
// followed by a NUL and any bytes at all would pass as that document alone.
// JSON has no place for a raw NUL anywhere (inside strings it must be
// escaped), so a text holding one is refused outright.
//
// An object that names a member twice is refused too (the names compared as
// the text means them, escapes decoded: "a" and "\u0061" are one name). JSON
// leaves such a document's meaning open: nlohmann keeps the last value, other
// readers the first, so a peer and this process could read one document two
// ways. No peer of these helpers sends one.
//
// Every decoder of a document from outside the process parses through here.
#ifndef VESK_TEXT_JSON_TEXT_H_
#define VESK_TEXT_JSON_TEXT_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::text {

// The document `text` holds, or a discarded value (is_discarded()) when the
// text is not exactly one well-formed UTF-8 JSON document naming each member
// of each object once.
nlohmann::json parseDocument(std::string_view text);

// One step from a value into one it holds: a member's name or an array index.
using JsonStep = std::variant<std::string, std::size_t>;

// Where `text` first names a member twice in one object: the steps from the
// top to the second naming, the member's name last. Nothing when it does not
// (also when the text is no JSON before that point: parse it to tell).
std::optional<std::vector<JsonStep>> firstRepeatedMember(std::string_view text);

}  // namespace vesk::text

#endif  // VESK_TEXT_JSON_TEXT_H_
