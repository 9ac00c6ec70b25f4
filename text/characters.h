// User-perceived characters: extended grapheme clusters by the current
// Unicode rules, so a text is never cut inside an accented letter, an emoji
// sequence, a flag or an Indic conjunct.
//
// utf8proc supplies the cluster rules of its Unicode version; the one rule it
// lacks, the Indic conjunct rule added in Unicode 15.1, is applied on top of
// it here. Every cut of a name, title or body goes through this header.
#ifndef VESK_TEXT_CHARACTERS_H_
#define VESK_TEXT_CHARACTERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::text {

// The first `count` characters of UTF-8 `text` (all of it when shorter). The
// first byte that does not start a valid UTF-8 sequence ends the text, so the
// result is always valid UTF-8 and a prefix of `text`.
std::string firstCharacters(std::string_view text, std::size_t count);

// The longest prefix of whole characters of UTF-8 `text` that takes at most
// `bytes` bytes, for fields measured in bytes. Ends at the first invalid byte
// like firstCharacters, so the result is valid UTF-8 and a prefix of `text`;
// empty when the first character alone is longer than `bytes`.
std::string firstCharactersWithin(std::string_view text, std::size_t bytes);

}  // namespace vesk::text

#endif  // VESK_TEXT_CHARACTERS_H_
