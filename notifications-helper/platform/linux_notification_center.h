// The notification centre on Linux: the desktop's notification server on the
// D-Bus session bus, reached through one of two interfaces, each in a unit of
// its own.
//
// Notifications go to GNOME's application-notification interface
// (GtkApplicationNotifications) under the helper's own application id when
// the session offers it and accepts that id, because GNOME keeps those after
// the helper exits; it refuses an id without an installed desktop entry, and
// that answer sends the run to the freedesktop server
// (FreedesktopNotifications), as does a session without the interface.
//
// Permission is granted exactly when a server is reachable: one owns either
// name, or a freedesktop server is activatable and, started by the bus,
// answers within 12 seconds. Without a session bus or a server the permission
// is simply absent; asking for it never fails and never shows anything. The
// program plays the sound itself (EventSound), once per run on either route;
// destroying the centre waits for it to end, a bounded time.
//
// Every bus call is bounded in time. Operations run a private GLib main
// context on the calling thread until their answer is in, then call the
// completion on that thread before returning. Not thread-safe: one flow at a
// time.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_LINUX_NOTIFICATION_CENTER_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_LINUX_NOTIFICATION_CENTER_H_

#include <memory>

#include "platform/notification_center.h"

namespace vesk::notifications {

class LinuxNotificationCenter final : public NotificationCenter {
 public:
  LinuxNotificationCenter();
  LinuxNotificationCenter(const LinuxNotificationCenter&) = delete;
  LinuxNotificationCenter& operator=(const LinuxNotificationCenter&) = delete;
  ~LinuxNotificationCenter() override;

  void requestAuthorization(AuthorizationOptions options,
                            AuthorizationCompletion completion) override;
  void getNotificationSettings(SettingsCompletion completion) override;
  void addNotificationRequest(const NotificationRequest& request,
                              AddCompletion completion) override;

 private:
  class Routes;
  std::unique_ptr<Routes> routes_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_LINUX_NOTIFICATION_CENTER_H_
