// The VeskNotifications program as a function: the mode from the first
// argument, the payload from `input`, one status word on `output` or one error
// line on `error`, and the exit status.
//
// The run is one sequence: each answer of the notification centre is awaited
// before the next step, and requests are added one at a time.
#ifndef VESK_NOTIFICATIONS_HELPER_COMPLETION_NOTIFICATIONS_H_
#define VESK_NOTIFICATIONS_HELPER_COMPLETION_NOTIFICATIONS_H_

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "platform/notification_center.h"

namespace vesk::notifications {

inline constexpr int kExitStatusReported = 0;
inline constexpr int kExitStatusFailed = 1;

// What the program asks permission for: alert, sound and badge.
inline constexpr AuthorizationOptions kRequestedAuthorization =
    kAuthorizationOptionAlert | kAuthorizationOptionSound | kAuthorizationOptionBadge;

// "Could not write the status word": `output` did not take the word (a bad
// stream, or a flush that failed); the run then fails instead of reporting.
NotificationError StatusWordError();

// `arguments` exclude the program name; only the first is looked at.
// `input` is read only in deliver mode, to its end. `center` is borrowed for
// the call. A status word that `output` does not take fails the run with
// StatusWordError().
int CompletionNotifications(std::span<const std::string> arguments, NotificationCenter& center,
                            std::istream& input, std::ostream& output, std::ostream& error);

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_COMPLETION_NOTIFICATIONS_H_
