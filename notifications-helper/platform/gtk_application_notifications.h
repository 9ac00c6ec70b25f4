// GNOME's application-notification interface ("org.gtk.Notifications", what
// GNotification uses), as the Linux notification centre speaks it: the
// helper's notifications under its own application id, whose desktop entry
// the package installs (NoDisplay). GNOME keeps these after the helper exits,
// and the same notification id replaces one shown before, in this run or an
// earlier one. The interface has no sound.
//
// Borrows the bus for its lifetime; same thread rules as SessionBus.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_GTK_APPLICATION_NOTIFICATIONS_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_GTK_APPLICATION_NOTIFICATIONS_H_

#include <expected>

#include "platform/notification_center.h"
#include "platform/session_bus.h"

namespace vesk::notifications {

class GtkApplicationNotifications {
 public:
  static constexpr char kName[] = "org.gtk.Notifications";
  static constexpr char kApplicationId[] = "io.vesk.VeskNotifications";

  // `call_timeout_ms` bounds each call to the server.
  GtkApplicationNotifications(SessionBus& bus, gint call_timeout_ms);

  // Whether the session has the interface now (it is never started on
  // demand).
  std::expected<bool, NotificationError> Offered();

  // Shows the request's notification, the identifier as its id there.
  std::expected<void, NotificationError> Add(const NotificationRequest& request);

  // How the server refuses an application id without an installed desktop
  // entry: the answer holds for the whole session.
  static bool IsUnknownApplication(const NotificationError& error);

 private:
  SessionBus& bus_;
  gint callTimeoutMs_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_GTK_APPLICATION_NOTIFICATIONS_H_
