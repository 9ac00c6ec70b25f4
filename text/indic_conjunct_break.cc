#include "text/indic_conjunct_break.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace vesk::text {
namespace {

struct Range {
  std::int32_t first;
  std::int32_t last;
};

// Indic_Conjunct_Break=Linker and =Consonant as listed in the Unicode 15.1
// data file DerivedCoreProperties.txt (property "InCB"): the viramas and the
// consonants (Indic_Syllabic_Category Virama and Consonant) of Bengali,
// Devanagari, Gujarati, Malayalam, Oriya and Telugu. Sorted, as the lookup
// below requires.
constexpr std::int32_t kLinkers[] = {
    0x094D,  // DEVANAGARI SIGN VIRAMA
    0x09CD,  // BENGALI SIGN VIRAMA
    0x0ACD,  // GUJARATI SIGN VIRAMA
    0x0B4D,  // ORIYA SIGN VIRAMA
    0x0C4D,  // TELUGU SIGN VIRAMA
    0x0D4D,  // MALAYALAM SIGN VIRAMA
};

constexpr Range kConsonants[] = {
    {0x0915, 0x0939},  // DEVANAGARI LETTER KA..DEVANAGARI LETTER HA
    {0x0958, 0x095F},  // DEVANAGARI LETTER QA..DEVANAGARI LETTER YYA
    {0x0978, 0x097F},  // DEVANAGARI LETTER MARWARI DDA..DEVANAGARI LETTER BBA
    {0x0995, 0x09A8},  // BENGALI LETTER KA..BENGALI LETTER NA
    {0x09AA, 0x09B0},  // BENGALI LETTER PA..BENGALI LETTER RA
    {0x09B2, 0x09B2},  // BENGALI LETTER LA
    {0x09B6, 0x09B9},  // BENGALI LETTER SHA..BENGALI LETTER HA
    {0x09DC, 0x09DD},  // BENGALI LETTER RRA..BENGALI LETTER RHA
    {0x09DF, 0x09DF},  // BENGALI LETTER YYA
    {0x09F0, 0x09F1},  // BENGALI LETTER RA WITH MIDDLE DIAGONAL..LOWER DIAGONAL
    {0x0A95, 0x0AA8},  // GUJARATI LETTER KA..GUJARATI LETTER NA
    {0x0AAA, 0x0AB0},  // GUJARATI LETTER PA..GUJARATI LETTER RA
    {0x0AB2, 0x0AB3},  // GUJARATI LETTER LA..GUJARATI LETTER LLA
    {0x0AB5, 0x0AB9},  // GUJARATI LETTER VA..GUJARATI LETTER HA
    {0x0AF9, 0x0AF9},  // GUJARATI LETTER ZHA
    {0x0B15, 0x0B28},  // ORIYA LETTER KA..ORIYA LETTER NA
    {0x0B2A, 0x0B30},  // ORIYA LETTER PA..ORIYA LETTER RA
    {0x0B32, 0x0B33},  // ORIYA LETTER LA..ORIYA LETTER LLA
    {0x0B35, 0x0B39},  // ORIYA LETTER VA..ORIYA LETTER HA
    {0x0B5C, 0x0B5D},  // ORIYA LETTER RRA..ORIYA LETTER RHA
    {0x0B5F, 0x0B5F},  // ORIYA LETTER YYA
    {0x0B71, 0x0B71},  // ORIYA LETTER WA
    {0x0C15, 0x0C28},  // TELUGU LETTER KA..TELUGU LETTER NA
    {0x0C2A, 0x0C39},  // TELUGU LETTER PA..TELUGU LETTER HA
    {0x0C58, 0x0C5A},  // TELUGU LETTER TSA..TELUGU LETTER RRRA
    {0x0D15, 0x0D3A},  // MALAYALAM LETTER KA..MALAYALAM LETTER TTTA
};

// The Indic_Syllabic_Category=Virama characters that are not linkers but are
// Grapheme_Cluster_Break=Extend with a non-zero combining class: Unicode 15.1
// leaves every virama out of Indic_Conjunct_Break=Extend, so these are
// InCB=None and end a conjunct (KA, DEVANAGARI VIRAMA, GURMUKHI VIRAMA, KA is
// two characters). The other viramas are spacing marks, never Extend. Sorted.
constexpr std::int32_t kViramasOutsideConjuncts[] = {
    0x0A4D,   // GURMUKHI SIGN VIRAMA
    0x0BCD,   // TAMIL SIGN VIRAMA
    0x0CCD,   // KANNADA SIGN VIRAMA
    0x0DCA,   // SINHALA SIGN AL-LAKUNA
    0xA806,   // SYLOTI NAGRI SIGN HASANTA
    0xA8C4,   // SAURASHTRA SIGN VIRAMA
    0x11046,  // BRAHMI VIRAMA
    0x110B9,  // KAITHI SIGN VIRAMA
    0x11442,  // NEWA SIGN VIRAMA
    0x114C2,  // TIRHUTA SIGN VIRAMA
    0x115BF,  // SIDDHAM SIGN VIRAMA
    0x1163F,  // MODI SIGN VIRAMA
    0x11839,  // DOGRA SIGN VIRAMA
    0x119E0,  // NANDINAGARI SIGN VIRAMA
    0x11C3F,  // BHAIKSUKI SIGN VIRAMA
};

constexpr std::int32_t kZeroWidthJoiner = 0x200D;

bool isConsonant(std::int32_t codepoint) {
  const Range* after =
      std::upper_bound(std::begin(kConsonants), std::end(kConsonants), codepoint,
                       [](std::int32_t value, const Range& range) { return value < range.first; });
  return after != std::begin(kConsonants) && codepoint <= std::prev(after)->last;
}

}  // namespace

IndicConjunctBreak indicConjunctBreak(std::int32_t codepoint) {
  if (std::binary_search(std::begin(kLinkers), std::end(kLinkers), codepoint)) {
    return IndicConjunctBreak::linker;
  }
  if (isConsonant(codepoint)) return IndicConjunctBreak::consonant;
  // Indic_Conjunct_Break=Extend is defined in the same file as the marks with
  // Grapheme_Cluster_Break=Extend and a non-zero canonical combining class,
  // plus ZWJ, less the linkers and the other viramas. Unicode 15.1 added no
  // combining marks, so utf8proc's 15.0 properties give exactly that set; a
  // list of its several hundred ranges copied here could only drift from them.
  if (codepoint == kZeroWidthJoiner) return IndicConjunctBreak::extend;
  if (std::binary_search(std::begin(kViramasOutsideConjuncts), std::end(kViramasOutsideConjuncts),
                         codepoint)) {
    return IndicConjunctBreak::none;
  }
  const utf8proc_property_t* property = utf8proc_get_property(codepoint);
  if (property->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && property->combining_class != 0) {
    return IndicConjunctBreak::extend;
  }
  return IndicConjunctBreak::none;
}

}  // namespace vesk::text
