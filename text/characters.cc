#include "text/characters.h"

#include <utf8proc.h>

#include "text/indic_conjunct_break.h"

namespace vesk::text {
namespace {

// Tracks the Indic conjunct rule: no break before a consonant that follows
// consonant [extend | linker]* linker [extend | linker]*. utf8proc's own
// state depends only on the code points it has seen, never on whether it
// reported a break, so a break taken back here leaves it consistent.
class ConjunctTracker {
 public:
  // Whether a consonant at this point joins the cluster before it.
  bool joinsConsonant() const { return linked_; }

  void see(IndicConjunctBreak value) {
    switch (value) {
      case IndicConjunctBreak::consonant:
        afterConsonant_ = true;
        linked_ = false;
        return;
      case IndicConjunctBreak::linker:
        linked_ = afterConsonant_;
        return;
      case IndicConjunctBreak::extend:
        return;
      case IndicConjunctBreak::none:
        afterConsonant_ = false;
        linked_ = false;
        return;
    }
  }

 private:
  bool afterConsonant_ = false;
  bool linked_ = false;
};

// The length in bytes of the longest prefix of `text` that ends between two
// characters and is accepted by `fits(characters, end)`: `characters` whole
// characters ending at byte `end`. `fits` must stay false once it is false.
template <class Fits>
std::size_t prefixLength(std::string_view text, Fits fits) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t position = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  ConjunctTracker conjunct;
  std::size_t characters = 0;  // characters begun before `position`
  std::size_t kept = 0;
  while (position < size) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + position, size - position, &codepoint);
    if (length <= 0) break;
    const IndicConjunctBreak value = indicConjunctBreak(codepoint);
    bool starts = previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
    if (starts && value == IndicConjunctBreak::consonant && conjunct.joinsConsonant()) {
      starts = false;
    }
    if (starts) {
      if (!fits(characters, static_cast<std::size_t>(position))) return kept;
      kept = static_cast<std::size_t>(position);
      ++characters;
    }
    conjunct.see(value);
    previous = codepoint;
    position += length;
  }
  const auto end = static_cast<std::size_t>(position);
  return fits(characters, end) ? end : kept;
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t count) {
  return std::string(text.substr(
      0, prefixLength(text, [count](std::size_t n, std::size_t) { return n <= count; })));
}

std::string firstCharactersWithin(std::string_view text, std::size_t bytes) {
  return std::string(text.substr(
      0, prefixLength(text, [bytes](std::size_t, std::size_t end) { return end <= bytes; })));
}

}  // namespace vesk::text
