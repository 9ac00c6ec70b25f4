// The deliver payload: reading it from a stream without holding more than a
// bounded amount, parsing it strictly, checking its shape, and turning its
// elements into notification requests.
//
// Texts are UTF-8 throughout; the parser rejects anything else, so every
// string that reaches the request builder is well formed.
#ifndef VESK_NOTIFICATIONS_HELPER_PAYLOAD_H_
#define VESK_NOTIFICATIONS_HELPER_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notification_center.h"

namespace vesk::notifications {

inline constexpr std::size_t kMaximumPayloadBytes = 32768;
inline constexpr std::size_t kConsideredElements = 8;
inline constexpr std::size_t kMaximumTitleCharacters = 256;
inline constexpr std::size_t kMaximumBodyCharacters = 2048;

// Domain of the errors the program reports about its own input.
inline constexpr std::string_view kVeskErrorDomain = "Vesk";
inline constexpr std::string_view kJsonErrorDomain = "JSON";

// "Invalid notification payload": the payload is too large or has the wrong shape.
NotificationError PayloadError();

// What reading a stream to its end left in memory.
struct BoundedInput {
  // The first bytes of the stream, at most the `keep` passed to ReadToEnd.
  std::string kept;
  // Every byte the stream delivered, kept or not.
  std::uint64_t total = 0;
};

// Reads `input` until its end, keeping at most `keep` bytes and counting (then
// dropping) the rest, so any amount of input costs bounded memory. Fails when
// the stream reports a read error rather than its end.
std::expected<BoundedInput, NotificationError> ReadToEnd(std::istream& input, std::size_t keep);

// One element of the payload: every key with its string value.
using PayloadElement = std::map<std::string, std::string, std::less<>>;

// Parses `bytes` as JSON whose top level is an array or an object, then
// requires an array of objects whose values are all strings. A text that is
// not such JSON fails with a description of what was found where (line and
// column, counted in bytes from 1); valid JSON of another shape fails with
// PayloadError().
std::expected<std::vector<PayloadElement>, NotificationError> ParsePayload(std::string_view bytes);

// The requests for the first kConsideredElements elements, in order: elements
// without "id" or "title" are skipped (and still count), titles and bodies are
// cut to their limits, and every request has the default sound.
std::vector<NotificationRequest> NotificationRequests(const std::vector<PayloadElement>& elements);

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PAYLOAD_H_
