// The notification centre of the machine the program is built for: on macOS
// UNUserNotificationCenter, elsewhere the desktop's notification server on
// the session bus (LinuxNotificationCenter).
// Exactly one is linked into the program, so main() names no platform.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_SYSTEM_NOTIFICATION_CENTER_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_SYSTEM_NOTIFICATION_CENTER_H_

#include <memory>

#include "platform/notification_center.h"

namespace vesk::notifications {

// Made at start, in every mode, on the main thread.
std::unique_ptr<NotificationCenter> makeSystemNotificationCenter();

// Ends the run with the centre: destroys it (which waits, a bounded time, for
// work it started, such as a sound) and answers `status` for main to return.
// Where that work is still going on inside a library that the process's exit
// handlers must not run under, it ends the process here instead, with
// `status`, after flushing the C streams. On the main thread, after the
// status word or error line is written.
int finishSystemNotificationCenter(std::unique_ptr<NotificationCenter> center, int status);

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_SYSTEM_NOTIFICATION_CENTER_H_
