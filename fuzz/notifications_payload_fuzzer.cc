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
// grapheme clusters, counted by utf8proc.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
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

// Byte offsets at which the grapheme clusters of `text` begin, and its
// length. Found through utf8proc's own boundary marking (utf8proc_map with
// UTF8PROC_CHARBOUND), a different path from the one the cutting uses.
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

// Whether `text` holds a letter of the scripts whose conjuncts are one
// character (Devanagari to Malayalam), the one rule utf8proc's clusters lack.
bool MayHoldIndicConjuncts(const std::string& text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0;
  while (offset < static_cast<utf8proc_ssize_t>(text.size())) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(
        bytes + offset, static_cast<utf8proc_ssize_t>(text.size()) - offset, &codepoint);
    if (length <= 0) return true;
    if (codepoint >= 0x0900 && codepoint <= 0x0D7F) return true;
    offset += length;
  }
  return false;
}

// `cut` must be the first `limit` characters of `original`. utf8proc's
// clusters are the same characters, except that an Indic conjunct joins
// several of them into one: so the cut is a prefix ending at one of their
// boundaries, holding at least `limit` of them unless it is the whole text,
// and without Indic letters exactly the first `limit` of them.
void CheckCut(const std::string& original, const std::string& cut, std::size_t limit,
              const char* what) {
  const std::vector<std::size_t> starts = ClusterStarts(original);
  const std::string context = std::string(what) + " of " + std::to_string(original.size()) +
                              " bytes cut to " + std::to_string(cut.size()) + " at " +
                              std::to_string(limit) + " characters";
  FUZZ_CHECK(original.starts_with(cut), context + ": not a prefix");
  if (!MayHoldIndicConjuncts(original)) {
    const std::size_t expected = starts.size() > limit ? starts[limit] : original.size();
    FUZZ_CHECK(cut.size() == expected, context + ", expected " + std::to_string(expected));
    return;
  }
  if (cut.size() == original.size()) {
    return;
  }
  const auto boundary = std::find(starts.begin(), starts.end(), cut.size());
  FUZZ_CHECK(boundary != starts.end(), context + ": inside a character");
  FUZZ_CHECK(static_cast<std::size_t>(boundary - starts.begin()) >= limit,
             context + ": fewer characters than the limit");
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
