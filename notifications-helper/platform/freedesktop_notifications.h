// The freedesktop notification server ("org.freedesktop.Notifications"), as
// the Linux notification centre speaks it: each request one Notify call,
// the body escaped where the server parses markup, and the server's id
// remembered per request identifier so that a later request with the same
// identifier replaces the notification: in this run, and through the
// session's ReplacementStore (when $XDG_RUNTIME_DIR is set) in later runs.
//
// Borrows the bus for its lifetime; same thread rules as SessionBus.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_FREEDESKTOP_NOTIFICATIONS_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_FREEDESKTOP_NOTIFICATIONS_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notification_center.h"
#include "platform/replacement_store.h"
#include "platform/session_bus.h"

namespace vesk::notifications {

// What a server that announces "body-markup" would otherwise read as tags or
// entities, escaped.
std::string EscapeMarkup(std::string_view text);

class FreedesktopNotifications {
 public:
  static constexpr char kName[] = "org.freedesktop.Notifications";

  // `call_timeout_ms` bounds each call to a running server.
  FreedesktopNotifications(SessionBus& bus, gint call_timeout_ms);

  // Whether a server owns the name now.
  std::expected<bool, NotificationError> Running();

  // Starts an activatable server by asking for its capabilities, and waits
  // at most `timeout_ms` for the start and the answer together.
  std::expected<void, NotificationError> Start(gint timeout_ms);

  // Shows the request's notification on the running server (never starting
  // one: a server that has gone since the permission check fails the call).
  std::expected<void, NotificationError> Notify(const NotificationRequest& request);

 private:
  std::expected<void, NotificationError> FetchCapabilities(GDBusCallFlags flags, gint timeout_ms);
  std::optional<ReplacementStore> OpenStore();

  SessionBus& bus_;
  gint callTimeoutMs_;
  std::optional<Names> capabilities_;
  // Server ids of the notifications shown in this run, by request identifier.
  std::map<std::string, std::uint32_t, std::less<>> serverIds_;
  // Opened on the first notification; absent without a runtime directory
  // or a safe folder in it.
  bool storeOpened_ = false;
  std::optional<ReplacementStore> store_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_FREEDESKTOP_NOTIFICATIONS_H_
