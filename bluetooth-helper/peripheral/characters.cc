/*
 * Walks UTF-8 text with utf8proc, counting grapheme breaks, and returns the bytes before the break
 * that would start character count + 1.
 */
#include "peripheral/characters.h"

#include <utf8proc.h>

namespace vesk::bluetooth {

std::string firstCharacters(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t position = 0;
  // -1 marks the first code point, which always starts a character.
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::size_t characters = 0;
  while (position < size) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + position, size - position, &codepoint);
    if (length <= 0) break;
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
      // Stopping only at a break keeps the marks and joiners that continue the last counted
      // character.
      if (characters == count) break;
      ++characters;
    }
    previous = codepoint;
    position += length;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(position)));
}

}  // namespace vesk::bluetooth
