#include "platform/freedesktop_notification_center.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_sound.h"
#include "platform/system_notification_center.h"

namespace vesk::notifications {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr char kApplicationName[] = "Vesk";
// GNOME's application-notification interface: it keeps an application's
// notifications after the sender exits, under the desktop entry of this id,
// which the package installs (NoDisplay) for the helper itself.
constexpr char kApplicationInterfaceName[] = "org.gtk.Notifications";
constexpr char kApplicationInterfacePath[] = "/org/gtk/Notifications";
constexpr char kApplicationId[] = "io.vesk.VeskNotifications";
// How GNOME Shell refuses an application id without a desktop entry: the
// name up to 45, and the one it registers since.
constexpr std::string_view kUnknownApplicationErrors[] = {
    "org.gtk.Notifications.InvalidApp",
    "org.gtk.Notifications.Error.InvalidApp",
};
constexpr char kDefaultSoundName[] = "message-new-instant";

// Bus calls answer within milliseconds when anyone is there; these bounds
// only keep a wedged bus or server from holding the program forever.
constexpr guint kConnectTimeoutMs = 5000;
constexpr gint kCallTimeoutMs = 5000;
// Starting an activatable server and its first answer, together: long enough
// for a slow desktop session to start one, and shorter than the bus's own
// activation timeout (25 s by default), which would otherwise be the bound.
// A server the bus starts after this still starts; this run just did not
// count on it.
constexpr gint kActivationTimeoutMs = 12000;
// Closing the connection at the end only waits for the worker thread to shut
// the socket, which takes no time unless the thread itself is stuck.
constexpr guint kCloseTimeoutMs = 1000;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

NotificationError FromGError(const GError* error) {
  NotificationError result;
  result.code = error->code;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    result.domain = name;
    g_free(name);
    Error stripped(g_error_copy(error));
    g_dbus_error_strip_remote_error(stripped.get());
    result.localizedDescription = stripped->message;
  } else {
    result.domain = g_quark_to_string(error->domain);
    result.localizedDescription = error->message;
  }
  if (result.localizedDescription.empty()) result.localizedDescription = result.domain;
  return result;
}

// Servers that announce "body-markup" parse the body, so text must not be
// able to open tags or entities there.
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

// D-Bus strings cannot carry U+0000; dropping it keeps the rest of the text
// that would otherwise be cut off there.
std::string WithoutNul(std::string text) {
  std::erase(text, '\0');
  return text;
}

// GLib's lookup without its last resort, autolaunch, which would start a bus
// (and with it a session) just so a helper could find it empty.
std::optional<std::string> SessionBusAddress() {
  const gchar* configured = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (configured != nullptr && *configured != '\0') return std::string(configured);
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string path = std::string(runtime) + "/bus";
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != getuid()) {
    return std::nullopt;
  }
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

using Names = std::set<std::string, std::less<>>;

// The strings of a reply of type "(as)".
Names NamesIn(GVariant* reply) {
  Names names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) names.emplace(name);
  g_variant_iter_free(iter);
  return names;
}

// Makes `context` the thread default for the scope, so async answers are
// dispatched to it and nowhere else.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace

class FreedesktopNotificationCenter::Bus {
 public:
  Bus() : context_(g_main_context_new()) {}
  ~Bus() {
    if (connection_ != nullptr) {
      Close();
      g_object_unref(connection_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool ServerReachable() {
    if (!Connect()) return false;
    if (HasOwner(kApplicationInterfaceName).value_or(false)) return true;
    auto has_owner = HasOwner(kServerName);
    if (!has_owner) return false;
    if (*has_owner) return true;

    auto activatable = Call(kBusName, kBusPath, kBusName, "ListActivatableNames", nullptr, "(as)",
                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs);
    if (!activatable) return false;
    if (!NamesIn(activatable->get()).contains(kServerName)) return false;
    // Starting the server is the only way to learn that it can run.
    return FetchCapabilities(G_DBUS_CALL_FLAGS_NONE, kActivationTimeoutMs).has_value();
  }

  std::optional<NotificationError> Notify(const NotificationRequest& request) {
    if (auto connected = Connect(); !connected) return connected.error();
    if (route_ == Route::Undecided && !HasOwner(kApplicationInterfaceName).value_or(false)) {
      route_ = Route::Freedesktop;
    }
    if (route_ != Route::Freedesktop) {
      auto added = AddApplicationNotification(request);
      if (added) {
        route_ = Route::Application;
        // One sound for the run, as GNOME gives a burst of its own
        // notifications.
        if (request.content.sound == NotificationSound::Default) sound_.play();
        return std::nullopt;
      }
      // Only the first request can meet a refusal of the id: the answer is
      // the same for the whole run.
      if (route_ == Route::Application || !IsUnknownApplication(added.error())) {
        return added.error();
      }
      route_ = Route::Freedesktop;
    }
    return NotifyFreedesktop(request);
  }

 private:
  // Which interface this run's notifications go to: GNOME's application
  // interface while it accepts the helper's id, else the freedesktop one.
  // Decided by the server's answer to the first request, never by looking
  // for desktop entries, which only the server can see as it does.
  enum class Route { Undecided, Application, Freedesktop };

  static bool IsUnknownApplication(const NotificationError& error) {
    return std::ranges::find(kUnknownApplicationErrors, error.domain) !=
           std::end(kUnknownApplicationErrors);
  }

  std::expected<bool, NotificationError> HasOwner(const char* name) {
    auto owned = Call(kBusName, kBusPath, kBusName, "NameHasOwner", g_variant_new("(s)", name),
                      "(b)", G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs);
    if (!owned) return std::unexpected(owned.error());
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    return has_owner != FALSE;
  }

  // The interface's texts are plain text on every GNOME Shell that offers
  // it, and it has no sound: the program plays it (sound_). The same id replaces the notification,
  // in this run or a later one.
  std::expected<void, NotificationError> AddApplicationNotification(
      const NotificationRequest& request) {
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
    GVariant* parameters = g_variant_new("(ss@a{sv})", kApplicationId, id.c_str(),
                                         g_variant_builder_end(&notification));
    auto reply =
        Call(kApplicationInterfaceName, kApplicationInterfacePath, kApplicationInterfaceName,
             "AddNotification", parameters, "()", G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  std::optional<NotificationError> NotifyFreedesktop(const NotificationRequest& request) {
    if (!capabilities_) {
      if (auto fetched = FetchCapabilities(G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs);
          !fetched) {
        return fetched.error();
      }
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a successful fetch above sets it
    const bool markup = capabilities_->contains("body-markup");
    const std::string title = WithoutNul(request.content.title);
    const std::string plain_body = WithoutNul(request.content.body);
    const std::string body = markup ? EscapeMarkup(plain_body) : plain_body;

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (request.content.sound == NotificationSound::Default) {
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kDefaultSoundName));
    }
    const auto earlier = serverIds_.find(request.identifier);
    const guint32 replaces = earlier == serverIds_.end() ? 0 : earlier->second;
    GVariant* parameters = g_variant_new(
        "(susss@as@a{sv}i)", kApplicationName, replaces, "", title.c_str(), body.c_str(),
        g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints), -1);

    // No auto-start: the server was found running (or started) when the
    // permission was checked; if it has gone since, fail now rather than wait.
    auto reply = Call(kServerName, kServerPath, kServerName, "Notify", parameters, "(u)",
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs);
    if (!reply) return reply.error();
    guint32 id = 0;
    g_variant_get(reply->get(), "(u)", &id);
    serverIds_[request.identifier] = id;
    return std::nullopt;
  }

  std::expected<void, NotificationError> Connect() {
    if (connection_ != nullptr) return {};
    if (connectionFailure_) return std::unexpected(*connectionFailure_);
    const std::optional<std::string> address = SessionBusAddress();
    if (!address) {
      connectionFailure_ =
          NotificationError{"Vesk", 3, "No D-Bus session bus is available for notifications"};
      return std::unexpected(*connectionFailure_);
    }

    struct Pending {
      bool done = false;
      GDBusConnection* connection = nullptr;
      GError* error = nullptr;
    } pending;
    ThreadDefaultContext scope(context_);
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Pending*>(data);
          answer->connection = g_dbus_connection_new_for_address_finish(result, &answer->error);
          answer->done = true;
        },
        &pending);
    GSource* timeout = g_timeout_source_new(kConnectTimeoutMs);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(data));
          return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timeout, context_);
    RunUntil(pending.done);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_object_unref(cancellable);

    if (pending.connection == nullptr) {
      connectionFailure_ = FromGError(pending.error);
      g_error_free(pending.error);
      return std::unexpected(*connectionFailure_);
    }
    connection_ = pending.connection;
    return {};
  }

  // Takes ownership of a floating `parameters`.
  std::expected<Variant, NotificationError> Call(const char* destination, const char* path,
                                                 const char* interface, const char* method,
                                                 GVariant* parameters, const char* reply_type,
                                                 GDBusCallFlags flags, gint timeout_ms) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      GError* error = nullptr;
    } pending;
    ThreadDefaultContext scope(context_);
    g_dbus_connection_call(
        connection_, destination, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
        flags, timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Pending*>(data);
          answer->reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &answer->error);
          answer->done = true;
        },
        &pending);
    RunUntil(pending.done);
    if (pending.reply == nullptr) {
      Error error(pending.error);
      return std::unexpected(FromGError(error.get()));
    }
    return Variant(pending.reply);
  }

  std::expected<void, NotificationError> FetchCapabilities(GDBusCallFlags flags, gint timeout_ms) {
    auto reply = Call(kServerName, kServerPath, kServerName, "GetCapabilities", nullptr, "(as)",
                      flags, timeout_ms);
    if (!reply) return std::unexpected(reply.error());
    capabilities_ = NamesIn(reply->get());
    return {};
  }

  // Waits for the close for a bounded time. Given up, its answer still
  // arrives later on this context, which nobody serves any more; the state
  // it writes to is shared, so that is harmless.
  void Close() {
    auto closed = std::make_shared<bool>(false);
    ThreadDefaultContext scope(context_);
    g_dbus_connection_close(
        connection_, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          auto* held = static_cast<std::shared_ptr<bool>*>(data);
          **held = true;
          delete held;
        },
        new std::shared_ptr<bool>(closed));
    bool timed_out = false;
    GSource* timeout = g_timeout_source_new(kCloseTimeoutMs);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timeout, context_);
    while (!*closed && !timed_out) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
  }

  // Every wait here ends: each call carries its own timeout, and connecting
  // is cancelled at kConnectTimeoutMs.
  void RunUntil(const bool& done) {
    while (!done) g_main_context_iteration(context_, TRUE);
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  std::optional<NotificationError> connectionFailure_;
  std::optional<Names> capabilities_;
  Route route_ = Route::Undecided;
  // Destroyed after ~Bus has closed the connection: a sound still playing
  // then holds the program at most its bound.
  EventSound sound_;
  // Server ids of the notifications shown in this run, by request identifier.
  std::map<std::string, guint32> serverIds_;
};

FreedesktopNotificationCenter::FreedesktopNotificationCenter() : bus_(std::make_unique<Bus>()) {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() = default;

void FreedesktopNotificationCenter::requestAuthorization(AuthorizationOptions,
                                                         AuthorizationCompletion completion) {
  // There is nobody to ask: a reachable server is the permission.
  completion(bus_->ServerReachable(), std::nullopt);
}

void FreedesktopNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
  NotificationSettings settings;
  settings.authorizationStatus =
      bus_->ServerReachable() ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
  completion(settings);
}

void FreedesktopNotificationCenter::addNotificationRequest(const NotificationRequest& request,
                                                           AddCompletion completion) {
  completion(bus_->Notify(request));
}

std::unique_ptr<NotificationCenter> makeSystemNotificationCenter() {
  return std::make_unique<FreedesktopNotificationCenter>();
}

}  // namespace vesk::notifications
