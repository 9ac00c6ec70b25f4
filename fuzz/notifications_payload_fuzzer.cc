// VeskNotifications' deliver mode with any bytes as standard input, on the
// recording notification centre (permission granted).
//
// The verdict is this target's own: a payload of at most 32768 bytes is taken
// exactly when it is one JSON array (UTF-8, no NUL) of objects whose values
// are all strings, as read here with nlohmann's tokeniser and the shape rule
// below, never with the helper's parser. Invariants: the run ends in one of
// the documented ways (the status word "delivered"; the payload error for a
// payload too large or of the wrong shape; a description of the JSON fault
// for one that is not a JSON array or object); no more than
// 32769 bytes are ever kept; exactly the eligible ones of
// the first eight elements are posted, in order, with their identifiers and
// the default sound; and titles and bodies are their first 256 and 2048
// characters (extended grapheme clusters of Unicode 15.1): utf8proc's
// clusters, joined where this target's own statement of the Indic conjunct
// rule joins them.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "completion_notifications.h"
#include "document_rules.h"
#include "fuzz_input.h"
#include "payload.h"
#include "platform/fake_notification_center.h"

namespace vesk::notifications {
namespace {

// The documented limits, stated here rather than taken from the helper.
constexpr std::size_t kPayloadBytes = 32768;
constexpr std::size_t kElementsUsed = 8;
constexpr std::size_t kTitleCharacters = 256;
constexpr std::size_t kBodyCharacters = 2048;

// Byte offsets at which the grapheme clusters of `text` begin by utf8proc's
// rules (Unicode 15.0, without the conjunct rule). Found through utf8proc's
// own boundary marking (utf8proc_map with UTF8PROC_CHARBOUND), a different
// path from the one the cutting uses.
std::vector<std::size_t> ClusterStarts(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped, UTF8PROC_CHARBOUND);
  FUZZ_CHECK(length >= 0, "utf8proc_map refused a text the parser took");
  std::vector<std::size_t> starts;
  std::size_t marks = 0;
  for (utf8proc_ssize_t i = 0; i < length; ++i) {
    if (mapped[i] == 0xFF) {
      starts.push_back(static_cast<std::size_t>(i) - marks);
      ++marks;
    }
  }
  std::free(mapped);
  FUZZ_CHECK(static_cast<std::size_t>(length) - marks == text.size(),
             "the boundary marking changed the text");
  return starts;
}

// The conjunct rule of Unicode 15.1 (GB9c), which utf8proc 2.8 (Unicode 15.0)
// lacks, stated here from the standard and never asked of the code under
// test: no break before a consonant that follows a consonant and then any
// Extend and Linker characters, at least one of them a Linker, where
// consonant, Linker and Extend are values of the property
// Indic_Conjunct_Break (InCB). Its tables below hold the values of the
// characters this target judges: the six scripts whose viramas link, the
// combining marks of their conjuncts, and a few marks that end one. A
// character they do not know, where its value matters, leaves the cut
// undecided between the two readings rather than guessed.
enum class Conjunct { none, consonant, linker, extend, unknown };

struct CodeRange {
  char32_t first;
  char32_t last;
};

// InCB=Linker: the viramas (Indic_Syllabic_Category=Virama) of Devanagari,
// Bengali, Gujarati, Oriya, Telugu and Malayalam.
constexpr char32_t kLinkers[] = {0x094D, 0x09CD, 0x0ACD, 0x0B4D, 0x0C4D, 0x0D4D};

// InCB=Consonant: the consonants (Indic_Syllabic_Category=Consonant) of the
// same six scripts. Dead consonants (Bengali KHANDA TA, the Malayalam chillus)
// are not among them.
constexpr CodeRange kConsonants[] = {
    {0x0915, 0x0939}, {0x0958, 0x095F}, {0x0978, 0x097F},                    // Devanagari
    {0x0995, 0x09A8}, {0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9},  // Bengali
    {0x09DC, 0x09DD}, {0x09DF, 0x09DF}, {0x09F0, 0x09F1},                    //
    {0x0A95, 0x0AA8}, {0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9},  // Gujarati
    {0x0AF9, 0x0AF9},                                                        //
    {0x0B15, 0x0B28}, {0x0B2A, 0x0B30}, {0x0B32, 0x0B33}, {0x0B35, 0x0B39},  // Oriya
    {0x0B5C, 0x0B5D}, {0x0B5F, 0x0B5F}, {0x0B71, 0x0B71},                    //
    {0x0C15, 0x0C28}, {0x0C2A, 0x0C39}, {0x0C58, 0x0C5A},                    // Telugu
    {0x0D15, 0x0D3A},                                                        // Malayalam
};

// InCB=Extend, as far as this target needs it: ZERO WIDTH JOINER and marks
// that extend a cluster with a non-zero combining class (the nuktas of the six
// scripts, the Devanagari stress signs, the Bengali sandhi mark, the Telugu
// length marks, the combining diacritical marks except COMBINING GRAPHEME
// JOINER).
constexpr CodeRange kExtends[] = {
    {0x0300, 0x034E}, {0x0350, 0x036F}, {0x093C, 0x093C}, {0x0951, 0x0954},
    {0x09BC, 0x09BC}, {0x09FE, 0x09FE}, {0x0ABC, 0x0ABC}, {0x0B3C, 0x0B3C},
    {0x0C3C, 0x0C3C}, {0x0C55, 0x0C56}, {0x200D, 0x200D},
};

// InCB=None among the characters that never start a cluster: the spacing
// vowel signs and visargas of the six scripts, and ZERO WIDTH NON-JOINER,
// which is there to keep two consonants apart.
constexpr CodeRange kNotExtends[] = {
    {0x0903, 0x0903}, {0x093B, 0x093B}, {0x093E, 0x0940}, {0x0949, 0x094C}, {0x094E, 0x094F},
    {0x0982, 0x0983}, {0x09BF, 0x09C0}, {0x09C7, 0x09C8}, {0x09CB, 0x09CC}, {0x0A83, 0x0A83},
    {0x0ABE, 0x0AC0}, {0x0AC9, 0x0AC9}, {0x0ACB, 0x0ACC}, {0x0C41, 0x0C44}, {0x0D02, 0x0D03},
    {0x0D3F, 0x0D40}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4C}, {0x200C, 0x200C},
};

template <std::size_t N>
bool InRanges(const CodeRange (&ranges)[N], char32_t codepoint) {
  return std::any_of(std::begin(ranges), std::end(ranges), [codepoint](const CodeRange& range) {
    return range.first <= codepoint && codepoint <= range.last;
  });
}

// `starts_cluster`: whether utf8proc begins a cluster at this character. One
// that does is never Extend or Linker (those always extend the cluster before
// them but after a control character, where nothing is pending anyway).
Conjunct ConjunctValue(char32_t codepoint, bool starts_cluster) {
  if (InRanges(kConsonants, codepoint)) return Conjunct::consonant;
  if (starts_cluster || codepoint < 0x0300) return Conjunct::none;
  if (std::find(std::begin(kLinkers), std::end(kLinkers), codepoint) != std::end(kLinkers)) {
    return Conjunct::linker;
  }
  if (InRanges(kExtends, codepoint)) return Conjunct::extend;
  if (InRanges(kNotExtends, codepoint)) return Conjunct::none;
  return Conjunct::unknown;
}

// The characters of `text` by Unicode 15.1: utf8proc's clusters, less the
// boundaries the conjunct rule removes. `starts` are the byte offsets where a
// character surely begins; `undecided` those where one begins unless a
// character of unknown conjunct value before it was Extend.
struct Characters {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> undecided;
};

Characters CharactersOf(const std::string& text) {
  const std::vector<std::size_t> cluster_starts = ClusterStarts(text);
  // Where the text may stand in the rule: after nothing of a conjunct, after a
  // consonant and Extend characters, or after a consonant and a Linker (with
  // Extend and Linker characters). A character of unknown value keeps the
  // states it extends and adds the first.
  constexpr unsigned kOutside = 1, kAfterConsonant = 2, kLinked = 4;
  unsigned states = kOutside;
  Characters characters;
  auto next_start = cluster_starts.begin();
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(
        bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
    FUZZ_CHECK(length > 0, "a text the parser took is not UTF-8");
    const bool starts_cluster = next_start != cluster_starts.end() && *next_start == offset;
    if (starts_cluster) ++next_start;
    const Conjunct value = ConjunctValue(static_cast<char32_t>(codepoint), starts_cluster);
    if (starts_cluster) {
      if (value != Conjunct::consonant || (states & kLinked) == 0) {
        characters.starts.push_back(offset);
      } else if (states != kLinked) {
        characters.undecided.push_back(offset);
      }
    }
    switch (value) {
      case Conjunct::consonant:
        states = kAfterConsonant;
        break;
      case Conjunct::linker:
        states = (states & kOutside) | ((states & (kAfterConsonant | kLinked)) != 0 ? kLinked : 0);
        break;
      case Conjunct::extend:
        break;
      case Conjunct::none:
        states = kOutside;
        break;
      case Conjunct::unknown:
        states |= kOutside;
        break;
    }
    offset += static_cast<std::size_t>(length);
  }
  return characters;
}

// `cut` must be the first `limit` characters of `original`: the whole text
// when it has no more, else the text up to where character `limit` (from 0)
// begins. Where a character of unknown conjunct value leaves boundaries
// undecided, the cut must end at a boundary of either reading and hold
// `limit` characters by some choice of them.
void CheckCut(const std::string& original, const std::string& cut, std::size_t limit,
              const char* what) {
  const Characters characters = CharactersOf(original);
  const std::string context = std::string(what) + " of " + std::to_string(original.size()) +
                              " bytes (" + std::to_string(characters.starts.size()) +
                              " characters) cut to " + std::to_string(cut.size()) + " bytes at " +
                              std::to_string(limit) + " characters";
  FUZZ_CHECK(original.starts_with(cut), context + ": not a prefix");
  const auto& starts = characters.starts;
  if (characters.undecided.empty()) {
    const std::size_t expected = starts.size() > limit ? starts[limit] : original.size();
    FUZZ_CHECK(cut.size() == expected, context + ", expected " + std::to_string(expected));
    return;
  }
  const auto before = [&cut](const std::vector<std::size_t>& offsets) {
    return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), cut.size()) -
                                    offsets.begin());
  };
  const std::size_t surely = before(starts);
  const std::size_t perhaps = surely + before(characters.undecided);
  FUZZ_CHECK(surely <= limit, context + ": more characters than the limit");
  if (cut.size() == original.size()) return;
  const bool boundary =
      std::binary_search(starts.begin(), starts.end(), cut.size()) ||
      std::binary_search(characters.undecided.begin(), characters.undecided.end(), cut.size());
  FUZZ_CHECK(boundary, context + ": inside a character");
  FUZZ_CHECK(perhaps >= limit, context + ": fewer characters than the limit");
}

// The elements of a payload as the shape rule reads them, or nothing when the
// document is JSON of another shape.
std::optional<std::vector<std::map<std::string, std::string>>> Elements(
    const nlohmann::json& document) {
  if (!document.is_array()) return std::nullopt;
  std::vector<std::map<std::string, std::string>> elements;
  for (const nlohmann::json& value : document) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> element;
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) return std::nullopt;
      element[key] = text.get<std::string>();
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

void CheckOneErrorLine(const std::string& error) {
  constexpr std::string_view kPrefix = "Notification failed: ";
  FUZZ_CHECK(error.starts_with(kPrefix), error);
  FUZZ_CHECK(error.ends_with('\n') && error.find('\n') == error.size() - 1,
             "not exactly one line: " + error);
  const std::string description = error.substr(kPrefix.size(), error.size() - kPrefix.size() - 1);
  FUZZ_CHECK(description == "Invalid notification payload" ||
                 description.starts_with("The data is not valid JSON: ") ||
                 description.starts_with("The data is not a JSON array or object: "),
             "undocumented outcome: " + description);
  FUZZ_CHECK(vesk::fuzz::IsUtf8(description), "the error line is not UTF-8");
}

}  // namespace
}  // namespace vesk::notifications

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::notifications;
  const std::string input(reinterpret_cast<const char*>(data), size);

  {
    std::istringstream stream(input);
    auto read = ReadToEnd(stream, kPayloadBytes + 1);
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(read->total == size);
    FUZZ_CHECK(read->kept.size() <= kPayloadBytes + 1);
    FUZZ_CHECK(read->kept == input.substr(0, read->kept.size()));
  }

  FakeNotificationCenter center;
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream error;
  const std::vector<std::string> arguments = {"deliver"};
  const int status = CompletionNotifications(arguments, center, in, out, error);

  if (status == kExitStatusFailed) {
    FUZZ_CHECK(out.str().empty(), out.str());
    CheckOneErrorLine(error.str());
  } else {
    FUZZ_CHECK(status == kExitStatusReported, "status " + std::to_string(status));
    FUZZ_CHECK(out.str() == "delivered\n", out.str());
    FUZZ_CHECK(error.str().empty(), error.str());
  }

  if (size > kPayloadBytes) {
    FUZZ_CHECK(error.str() == "Notification failed: Invalid notification payload\n", error.str());
    FUZZ_CHECK(center.operations().empty(), "an oversized payload reached the centre");
    return 0;
  }

  const auto document = vesk::fuzz::StrictDocument(input);
  const bool json = document && (document->is_array() || document->is_object());
  const auto elements = json ? Elements(*document) : std::nullopt;
  if (!elements) {
    FUZZ_CHECK(status == kExitStatusFailed,
               "took a payload that is not an array of objects of "
               "strings: \"" +
                   input.substr(0, 200) + "\"");
    FUZZ_CHECK(center.added().empty(), "a refused payload posted something");
    const bool payload_error = error.str() == "Notification failed: Invalid notification payload\n";
    FUZZ_CHECK(payload_error == json,
               json ? "JSON of the wrong shape got another error: " + error.str()
                    : "text that is no JSON document got the payload error");
    return 0;
  }
  FUZZ_CHECK(status == kExitStatusReported,
             "refused a payload that is an array of objects of strings: " + error.str());

  const std::vector<NotificationRequest> added = center.added();
  std::size_t next = 0;
  for (std::size_t i = 0; i < elements->size() && i < kElementsUsed; ++i) {
    const auto& element = (*elements)[i];
    auto id = element.find("id");
    auto title = element.find("title");
    if (id == element.end() || title == element.end()) continue;
    FUZZ_CHECK(next < added.size(), "an eligible element was not posted");
    const NotificationRequest& request = added[next++];
    FUZZ_CHECK(request.identifier == id->second);
    FUZZ_CHECK(request.content.sound == NotificationSound::Default);
    CheckCut(title->second, request.content.title, kTitleCharacters, "title");
    auto body = element.find("body");
    CheckCut(body == element.end() ? std::string() : body->second, request.content.body,
             kBodyCharacters, "body");
  }
  FUZZ_CHECK(next == added.size(), "more was posted than the first eight eligible elements");
  return 0;
}
