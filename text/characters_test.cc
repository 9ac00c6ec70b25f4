/*
 * Checks firstCharacters and firstCharactersWithin against tables of UTF-8 texts built from code
 * points by a local encoder, and checks indicConjunctBreak at the edges of its tables and its
 * utf8proc fallback. kOtherViramas feeds both the cutting rows and the property rows, so one list
 * backs both claims. Each row runs under SCOPED_TRACE with its name, so a failure names its row.
 */
#include "text/characters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "text/indic_conjunct_break.h"

namespace vesk::text {
namespace {

// Encodes each code point by its range: one byte below 0x80, two below 0x800, three below 0x10000,
// four otherwise. Rows pass only Unicode scalar values, and no range is checked.
std::string utf8(std::initializer_list<char32_t> codepoints) {
  std::string out;
  for (char32_t c : codepoints) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Example: 0xC4 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x04 = 0x84, so the umlaut below takes the
      // two bytes C3 84.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Example: KA 0x0915 gives E0, 0x80 | 0x24 = A4 and 0x80 | 0x15 = 95, so each Devanagari
      // letter or sign here takes three bytes.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Emoji such as 0x1F468 take four bytes, so the family of three emoji and two ZWJs is
      // 4+3+4+3+4 = 18 bytes.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Devanagari letters and signs the conjunct rows are built from.
constexpr char32_t KA = 0x0915, SSA = 0x0937, YA = 0x092F, VIRAMA = 0x094D, NUKTA = 0x093C,
                   VOWEL_U = 0x0941, ZWJ = 0x200D, ZWNJ = 0x200C;

// The viramas of other scripts that Unicode 15.1 leaves out of
// Indic_Conjunct_Break=Extend (InCB=None): each ends a conjunct chain.
struct Virama {
  const char* name;
  char32_t codepoint;
};
// The same fifteen code points, in the same order, as the library's list of viramas that stay
// outside conjuncts. The name labels rows and traces.
constexpr Virama kOtherViramas[] = {
    {"GURMUKHI SIGN VIRAMA", 0x0A4D},
    {"TAMIL SIGN VIRAMA", 0x0BCD},
    {"KANNADA SIGN VIRAMA", 0x0CCD},
    {"SINHALA SIGN AL-LAKUNA", 0x0DCA},
    {"SYLOTI NAGRI SIGN HASANTA", 0xA806},
    {"SAURASHTRA SIGN VIRAMA", 0xA8C4},
    {"BRAHMI VIRAMA", 0x11046},
    {"KAITHI SIGN VIRAMA", 0x110B9},
    {"NEWA SIGN VIRAMA", 0x11442},
    {"TIRHUTA SIGN VIRAMA", 0x114C2},
    {"SIDDHAM SIGN VIRAMA", 0x115BF},
    {"MODI SIGN VIRAMA", 0x1163F},
    {"DOGRA SIGN VIRAMA", 0x11839},
    {"NANDINAGARI SIGN VIRAMA", 0x119E0},
    {"BHAIKSUKI SIGN VIRAMA", 0x11C3F},
};

TEST(FirstCharacters, CutsOnlyBetweenUserPerceivedCharacters) {
  struct Row {
    std::string name;
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // The ZWJs bind the three emoji into one character, so a count of 1 keeps all 18 bytes.
  const std::string family = utf8({0x1F468, ZWJ, 0x1F469, ZWJ, 0x1F467});
  // Two regional indicators make one flag, so in the row below a third, lone indicator is a third
  // character that a count of 2 drops.
  const std::string flag = utf8({0x1F1E9, 0x1F1EA});
  // KA is a consonant and VIRAMA a linker, so when SSA arrives the tracker's joinsConsonant() is
  // true and SSA stays in KA's character.
  const std::string conjunct = utf8({KA, VIRAMA, SSA});
  std::vector<Row> rows = {
      {"shorter than the limit", "Mac", 40, "Mac"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"exact length kept whole", "abcd", 4, "abcd"},
      {"zero", "abc", 0, ""},
      {"combining accent stays", utf8({'e', 0x0301, 'f'}), 1, utf8({'e', 0x0301})},
      {"emoji ZWJ sequence is one", family + "x", 1, family},
      {"skin tone stays", utf8({'x', 0x1F44D, 0x1F3FD, 'y'}), 2, utf8({'x', 0x1F44D, 0x1F3FD})},
      {"flags pair up", flag + flag + utf8({0x1F1E9}), 2, flag + flag},
      {"Hangul jamo L V T are one", utf8({0x1100, 0x1161, 0x11A8, 0x1100}), 1,
       utf8({0x1100, 0x1161, 0x11A8})},
      {"Hangul syllables are one each", utf8({0xD55C, 0xAD6D}), 1, utf8({0xD55C})},
      {"CR LF is one", "\r\nz", 1, "\r\n"},
      {"KA VIRAMA SSA is one", conjunct + "x", 1, conjunct},
      {"conjunct counts once", conjunct + "ab", 2, conjunct + "a"},
      {"ZWJ after the virama", utf8({KA, VIRAMA, ZWJ, SSA, 'x'}), 1, utf8({KA, VIRAMA, ZWJ, SSA})},
      {"nukta before the virama", utf8({KA, NUKTA, VIRAMA, SSA, 'x'}), 1,
       utf8({KA, NUKTA, VIRAMA, SSA})},
      {"nukta after the virama", utf8({KA, VIRAMA, NUKTA, SSA, 'x'}), 1,
       utf8({KA, VIRAMA, NUKTA, SSA})},
      {"three consonants", utf8({KA, VIRAMA, SSA, VIRAMA, YA, 'x'}), 1,
       utf8({KA, VIRAMA, SSA, VIRAMA, YA})},
      {"virama after a non-consonant does not join", utf8({'a', VIRAMA, SSA}), 1,
       utf8({'a', VIRAMA})},
      {"vowel sign ends the conjunct", utf8({KA, VOWEL_U, VIRAMA, SSA}), 1,
       utf8({KA, VOWEL_U, VIRAMA})},
      {"ZWNJ ends the conjunct", utf8({KA, VIRAMA, ZWNJ, SSA}), 1, utf8({KA, VIRAMA, ZWNJ})},
      {"no virama, no conjunct", utf8({KA, SSA}), 1, utf8({KA})},
      {"Bengali", utf8({0x0995, 0x09CD, 0x09B7, 'x'}), 1, utf8({0x0995, 0x09CD, 0x09B7})},
      {"Telugu", utf8({0x0C15, 0x0C4D, 0x0C37, 'x'}), 1, utf8({0x0C15, 0x0C4D, 0x0C37})},
      {"Malayalam", utf8({0x0D15, 0x0D4D, 0x0D15, 'x'}), 1, utf8({0x0D15, 0x0D4D, 0x0D15})},
      {"Tamil virama does not link", utf8({0x0B95, 0x0BCD, 0x0BB7}), 1, utf8({0x0B95, 0x0BCD})},
      {"invalid UTF-8 ends the text",
       "ab\xff"
       "cd",
       10, "ab"},
  };
  // KA, DEVANAGARI VIRAMA, GURMUKHI VIRAMA, KA is two characters: the second
  // virama joins the first character as a mark but links nothing, so the KA
  // after it starts the next; so does every virama of the other scripts.
  for (const Virama& virama : kOtherViramas) {
    // The other virama attaches to the cluster as a mark, but as InCB none it clears the tracker.
    // The KA after it therefore starts a second character, which a count of 1 drops.
    const std::string first = utf8({KA, VIRAMA, virama.codepoint});
    rows.push_back({std::string("KA, DEVANAGARI VIRAMA, ") + virama.name + ", KA is two",
                    first + utf8({KA}), 1, first});
    // This Devanagari virama sets linked_ from afterConsonant_, which the other virama cleared. So
    // it stays a mark on the first character, and the KA after it still starts the next one.
    rows.push_back({std::string("a DEVANAGARI VIRAMA after ") + virama.name + " links nothing",
                    first + utf8({VIRAMA, KA}), 1, first + utf8({VIRAMA})});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(firstCharacters(row.text, row.count), row.expected);
  }
}

TEST(FirstCharactersWithin, KeepsWholeCharactersThatFitTheBytes) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t bytes;
    std::string expected;
  };
  // Forty of these make 80 bytes. Within 29 bytes, 14 whole letters take 28, and a 15th would end
  // at byte 30.
  const std::string umlaut = utf8({0xC4});  // two bytes
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += umlaut;
  const std::string family = utf8({0x1F468, ZWJ, 0x1F469, ZWJ, 0x1F467});  // 18 bytes
  // Three three-byte code points. After "x" the conjunct ends at byte 10, so a limit of 7 keeps
  // only "x", and 10 keeps the conjunct but not the "y" ending at 11.
  const std::string conjunct = utf8({KA, VIRAMA, SSA});                    // 9 bytes
  // With 3 bytes, "a" fits, but 'e' and its accent end at byte 4, so the whole cluster goes. "ab"
  // plus the family is 20 bytes, so 19 keeps only "ab".
  const Row rows[] = {
      {"shorter than the room", "Mac", 29, "Mac"},
      {"exactly the room", "abcd", 4, "abcd"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"no room", "abc", 0, ""},
      {"empty text", "", 29, ""},
      {"two-byte letters never split", umlauts, 29, umlauts.substr(0, 28)},
      {"accent stays with its letter", utf8({'a', 'e', 0x0301}), 3, "a"},
      {"emoji sequence kept whole", "ab" + family, 20, "ab" + family},
      {"emoji sequence one byte short", "ab" + family, 19, "ab"},
      {"first character too long", family + "x", 17, ""},
      {"conjunct never split", "x" + conjunct + "y", 7, "x"},
      {"conjunct then a letter", "x" + conjunct + "y", 10, "x" + conjunct},
      {"invalid UTF-8 ends the text",
       "ab\xff"
       "cd",
       10, "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(firstCharactersWithin(row.text, row.bytes), row.expected);
  }
}

TEST(IndicConjunctBreak, MatchesTheUnicodeData) {
  struct Row {
    const char* name;
    std::int32_t codepoint;
    IndicConjunctBreak value;
  };
  using enum IndicConjunctBreak;
  // Rows sit at table edges: HA 0x0939 ends the first Devanagari range, 0x093A follows it, and
  // 0x09B1 is the gap between two Bengali ranges. The fallback rows expect extend only where
  // utf8proc gives both the Extend boundary class and a non-zero combining class.
  const Row rows[] = {
      {"Devanagari KA", 0x0915, consonant},
      {"Devanagari HA", 0x0939, consonant},
      {"Devanagari vowel sign OE", 0x093A, none},
      {"Devanagari BBA", 0x097F, consonant},
      {"Bengali LA", 0x09B2, consonant},
      {"Bengali gap after RA", 0x09B1, none},
      {"Oriya WA", 0x0B71, consonant},
      {"Telugu RRRA", 0x0C5A, consonant},
      {"Malayalam TTTA", 0x0D3A, consonant},
      {"Tamil KA", 0x0B95, none},
      {"Devanagari virama", 0x094D, linker},
      {"Malayalam virama", 0x0D4D, linker},
      {"Devanagari nukta", 0x093C, extend},
      {"Gurmukhi nukta", 0x0A3C, extend},
      {"combining grave", 0x0300, extend},
      {"combining grapheme joiner", 0x034F, none},
      {"Devanagari vowel sign U", 0x0941, none},
      {"Thai sara U", 0x0E38, extend},
      {"Thai mai han-akat", 0x0E31, none},
      {"ZWJ", 0x200D, extend},
      {"ZWNJ", 0x200C, none},
      {"emoji modifier", 0x1F3FB, none},
      {"Latin a", 'a', none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(indicConjunctBreak(row.codepoint), row.value);
  }
  // Each of these must hit the viramas-outside-conjuncts lookup and come back none before the
  // utf8proc fallback could call it extend.
  for (const Virama& virama : kOtherViramas) {
    SCOPED_TRACE(virama.name);
    EXPECT_EQ(indicConjunctBreak(static_cast<std::int32_t>(virama.codepoint)), none);
  }
}

}  // namespace
}  // namespace vesk::text
