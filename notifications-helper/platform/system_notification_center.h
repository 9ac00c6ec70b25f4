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

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_SYSTEM_NOTIFICATION_CENTER_H_
