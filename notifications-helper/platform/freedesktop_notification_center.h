// The notification centre on Linux: the desktop's notification server on the
// D-Bus session bus.
//
// Notifications go to GNOME's application-notification interface
// ("org.gtk.Notifications") under the helper's own application id when the
// session offers it and accepts that id, because GNOME keeps those after the
// helper exits; it refuses an id without an installed desktop entry, and that
// answer sends the run to the freedesktop server
// ("org.freedesktop.Notifications"), as does a session without the interface.
//
// Permission is granted exactly when a server is reachable: one owns either
// name, or a freedesktop server is activatable and, started by the bus,
// answers within 12 seconds. Without a session bus or a server the permission
// is simply absent; asking for it never fails and never shows anything. On the
// freedesktop server a request becomes one Notify call; the server's id is
// remembered per request identifier so that a later request with the same
// identifier replaces the notification. On GNOME's interface the identifier
// itself is the notification's id there, and as that interface has no sound,
// the program plays one itself (EventSound), once per run; destroying the
// centre waits for it to end, a bounded time.
//
// Every bus call is bounded in time. Operations run a private GLib main
// context on the calling thread until their answer is in, then call the
// completion on that thread before returning. The session bus is found from
// the environment as GLib does, except that no bus is ever started for the
// program. Not thread-safe: one flow at a time.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_FREEDESKTOP_NOTIFICATION_CENTER_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_FREEDESKTOP_NOTIFICATION_CENTER_H_

#include <memory>

#include "platform/notification_center.h"

namespace vesk::notifications {

class FreedesktopNotificationCenter final : public NotificationCenter {
 public:
  FreedesktopNotificationCenter();
  FreedesktopNotificationCenter(const FreedesktopNotificationCenter&) = delete;
  FreedesktopNotificationCenter& operator=(const FreedesktopNotificationCenter&) = delete;
  ~FreedesktopNotificationCenter() override;

  void requestAuthorization(AuthorizationOptions options,
                            AuthorizationCompletion completion) override;
  void getNotificationSettings(SettingsCompletion completion) override;
  void addNotificationRequest(const NotificationRequest& request,
                              AddCompletion completion) override;

 private:
  class Bus;
  std::unique_ptr<Bus> bus_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_FREEDESKTOP_NOTIFICATION_CENTER_H_
