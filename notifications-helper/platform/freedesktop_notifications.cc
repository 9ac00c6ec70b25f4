#include "platform/freedesktop_notifications.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::notifications {
namespace {

constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kApplicationName[] = "Vesk";
constexpr guchar kUrgencyNormal = 1;

}  // namespace

std::string EscapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

FreedesktopNotifications::FreedesktopNotifications(SessionBus& bus, gint call_timeout_ms)
    : bus_(bus), callTimeoutMs_(call_timeout_ms) {}

std::expected<bool, NotificationError> FreedesktopNotifications::Running() {
  return bus_.HasOwner(kName);
}

std::expected<void, NotificationError> FreedesktopNotifications::Start(gint timeout_ms) {
  return FetchCapabilities(G_DBUS_CALL_FLAGS_NONE, timeout_ms);
}

std::expected<void, NotificationError> FreedesktopNotifications::Notify(
    const NotificationRequest& request) {
  if (!capabilities_) {
    if (auto fetched = FetchCapabilities(G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs_);
        !fetched) {
      return fetched;
    }
  }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a successful fetch above sets it
  const bool markup = capabilities_->contains("body-markup");
  const std::string title = WithoutNul(request.content.title);
  const std::string plain_body = WithoutNul(request.content.body);
  const std::string body = markup ? EscapeMarkup(plain_body) : plain_body;

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Normal, said outright: some servers (sway-notification-center) take a
  // notification without it for a low one and show it for half as long.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyNormal));
  // The program plays the sound itself, once per run: servers that play one
  // would otherwise add theirs, once per notification.
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (!storeOpened_) {
    storeOpened_ = true;
    store_ = OpenStore();
  }
  guint32 replaces = 0;
  if (const auto earlier = serverIds_.find(request.identifier); earlier != serverIds_.end()) {
    replaces = earlier->second;
  } else if (store_) {
    replaces = store_->Find(request.identifier).value_or(0);
  }
  GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", kApplicationName, replaces, "",
                                       title.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0),
                                       g_variant_builder_end(&hints), -1);

  // No auto-start: the server was found running (or started) when the
  // permission was checked; if it has gone since, fail now rather than wait.
  auto reply = bus_.Call(kName, kPath, kName, "Notify", parameters, "(u)",
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs_);
  if (!reply) return std::unexpected(reply.error());
  guint32 id = 0;
  g_variant_get(reply->get(), "(u)", &id);
  serverIds_[request.identifier] = id;
  if (store_) store_->Remember(request.identifier, id);
  return {};
}

// The session is the bus (its GUID) and the server (its unique name), so
// that neither another session's ids nor a restarted server's reach it.
std::optional<ReplacementStore> FreedesktopNotifications::OpenStore() {
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  const std::string guid = bus_.Guid();
  auto owner = bus_.NameOwner(kName);
  if (guid.empty() || !owner) return std::nullopt;
  return ReplacementStore::Open(runtime, guid + " " + *owner);
}

std::expected<void, NotificationError> FreedesktopNotifications::FetchCapabilities(
    GDBusCallFlags flags, gint timeout_ms) {
  auto reply =
      bus_.Call(kName, kPath, kName, "GetCapabilities", nullptr, "(as)", flags, timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  capabilities_ = NamesIn(reply->get());
  return {};
}

}  // namespace vesk::notifications
