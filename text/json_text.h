// Strict JSON documents: the whole text is one JSON value (RFC 8259), with
// nothing but whitespace after it.
//
// nlohmann's parser takes a NUL byte for the end of its input, so a document
// followed by a NUL and any bytes at all would pass as that document alone.
// JSON has no place for a raw NUL anywhere (inside strings it must be
// escaped), so a text holding one is refused outright. Every decoder of a
// document from outside the process parses through here.
#ifndef VESK_TEXT_JSON_TEXT_H_
#define VESK_TEXT_JSON_TEXT_H_

#include <nlohmann/json.hpp>
#include <string_view>

namespace vesk::text {

// The document `text` holds, or a discarded value (is_discarded()) when the
// text is not exactly one well-formed UTF-8 JSON document.
nlohmann::json parseDocument(std::string_view text);

}  // namespace vesk::text

#endif  // VESK_TEXT_JSON_TEXT_H_
