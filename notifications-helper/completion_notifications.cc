#include "completion_notifications.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "awaited.h"
#include "payload.h"

namespace vesk::notifications {
namespace {

using MaybeError = std::optional<NotificationError>;

// The host reads exactly one line; a description from another process (a
// notification server's error message) may carry line breaks of its own.
int Fail(std::ostream& error, const NotificationError& failure) {
  std::string description = failure.localizedDescription;
  std::replace_if(
      description.begin(), description.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  error << "Notification failed: " << description << '\n' << std::flush;
  return kExitStatusFailed;
}

// The host learns the outcome from the word alone: a word it cannot read
// (standard output closed or full, or not emptied in time) is no outcome, so
// the run fails rather than claim a success nobody saw.
int Report(std::ostream& output, std::ostream& error, std::string_view word) {
  output << word << '\n' << std::flush;
  if (!output) return Fail(error, StatusWordError());
  return kExitStatusReported;
}

bool IsAuthorized(NotificationCenter& center) {
  Awaited<NotificationSettings> settings;
  center.getNotificationSettings(settings.fulfiller());
  return settings.wait().authorizationStatus == AuthorizationStatus::Authorized;
}

int Authorize(NotificationCenter& center, std::ostream& output, std::ostream& error) {
  Awaited<std::pair<bool, MaybeError>> answer;
  center.requestAuthorization(kRequestedAuthorization,
                              [fulfil = answer.fulfiller()](bool granted, MaybeError failure) {
                                fulfil({granted, std::move(failure)});
                              });
  const auto [granted, failure] = answer.wait();
  if (failure) return Fail(error, *failure);
  return Report(output, error, granted ? "authorized" : "denied");
}

int Deliver(NotificationCenter& center, std::istream& input, std::ostream& output,
            std::ostream& error) {
  // One byte more than allowed is enough to tell "too large" without
  // holding the rest.
  auto read = ReadToEnd(input, kMaximumPayloadBytes + 1);
  if (!read) return Fail(error, read.error());
  if (read->total > kMaximumPayloadBytes) return Fail(error, PayloadError());
  auto elements = ParsePayload(read->kept);
  if (!elements) return Fail(error, elements.error());

  if (!IsAuthorized(center)) return Report(output, error, "denied");

  for (const NotificationRequest& request : NotificationRequests(*elements)) {
    Awaited<MaybeError> added;
    center.addNotificationRequest(request, added.fulfiller());
    if (MaybeError failure = added.wait()) return Fail(error, *failure);
  }
  return Report(output, error, "delivered");
}

int Status(NotificationCenter& center, std::ostream& output, std::ostream& error) {
  return Report(output, error, IsAuthorized(center) ? "authorized" : "not-authorized");
}

}  // namespace

NotificationError StatusWordError() {
  return NotificationError{std::string(kVeskErrorDomain), 4, "Could not write the status word"};
}

int CompletionNotifications(std::span<const std::string> arguments, NotificationCenter& center,
                            std::istream& input, std::ostream& output, std::ostream& error) {
  const std::string_view mode = arguments.empty() ? std::string_view() : arguments.front();
  if (mode == "authorize") return Authorize(center, output, error);
  if (mode == "deliver") return Deliver(center, input, output, error);
  return Status(center, output, error);
}

}  // namespace vesk::notifications
