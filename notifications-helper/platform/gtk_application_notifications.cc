/*
 * Shows a notification through GNOME's application-notification interface as one AddNotification
 * call, built as an a{sv} dictionary of title, optional body and normal priority under the request
 * identifier, and recognises the error names with which the server refuses the helper's
 * application id.
 */
#include "platform/gtk_application_notifications.h"

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::notifications {
namespace {

constexpr char kPath[] = "/org/gtk/Notifications";
// How GNOME Shell refuses an application id without a desktop entry: the
// name up to 45, and the one it registers since.
constexpr std::string_view kUnknownApplicationErrors[] = {
    "org.gtk.Notifications.InvalidApp",
    "org.gtk.Notifications.Error.InvalidApp",
};

}  // namespace

GtkApplicationNotifications::GtkApplicationNotifications(SessionBus& bus, gint call_timeout_ms)
    : bus_(bus), callTimeoutMs_(call_timeout_ms) {}

std::expected<bool, NotificationError> GtkApplicationNotifications::Offered() {
  return bus_.HasOwner(kName);
}

// The texts are plain text on every GNOME Shell that offers the interface.
std::expected<void, NotificationError> GtkApplicationNotifications::Add(
    const NotificationRequest& request) {
  // c_str() would end each text at its first NUL byte, so WithoutNul drops those bytes and the
  // text after them is still sent.
  const std::string id = WithoutNul(request.identifier);
  const std::string title = WithoutNul(request.content.title);
  const std::string body = WithoutNul(request.content.body);
  GVariantBuilder notification;
  g_variant_builder_init(&notification, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&notification, "{sv}", "title", g_variant_new_string(title.c_str()));
  if (!body.empty()) {
    g_variant_builder_add(&notification, "{sv}", "body", g_variant_new_string(body.c_str()));
  }
  g_variant_builder_add(&notification, "{sv}", "priority", g_variant_new_string("normal"));
  GVariant* parameters =
      g_variant_new("(ss@a{sv})", kApplicationId, id.c_str(), g_variant_builder_end(&notification));
  // NO_AUTO_START keeps the bus from starting a server for this call, so an absent server makes
  // the call fail instead.
  auto reply = bus_.Call(kName, kPath, kName, "AddNotification", parameters, "()",
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs_);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Compares the error's domain against both names the server has used; for a remote error,
// FromGError puts the D-Bus error name in the domain.
bool GtkApplicationNotifications::IsUnknownApplication(const NotificationError& error) {
  return std::ranges::find(kUnknownApplicationErrors, error.domain) !=
         std::end(kUnknownApplicationErrors);
}

}  // namespace vesk::notifications
