// Cutting text by user-perceived characters (extended grapheme clusters), so
// a name is never cut inside an accented letter or an emoji sequence.
#ifndef VESK_BLUETOOTH_HELPER_PERIPHERAL_CHARACTERS_H_
#define VESK_BLUETOOTH_HELPER_PERIPHERAL_CHARACTERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::bluetooth {

// The first `count` characters of UTF-8 `text` (all of it when shorter).
// Bytes that are not valid UTF-8 end the text.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PERIPHERAL_CHARACTERS_H_
