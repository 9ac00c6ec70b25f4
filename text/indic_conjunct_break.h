// The Indic_Conjunct_Break property of Unicode 15.1, which utf8proc 2.8
// (Unicode 15.0) does not carry. Internal to the text library.
#ifndef VESK_TEXT_INDIC_CONJUNCT_BREAK_H_
#define VESK_TEXT_INDIC_CONJUNCT_BREAK_H_

#include <cstdint>

namespace vesk::text {

enum class IndicConjunctBreak { none, consonant, linker, extend };

IndicConjunctBreak indicConjunctBreak(std::int32_t codepoint);

}  // namespace vesk::text

#endif  // VESK_TEXT_INDIC_CONJUNCT_BREAK_H_
