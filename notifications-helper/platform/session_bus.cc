/*
 * Runs GDBus session-bus operations synchronously on a private GMainContext. Each asynchronous GIO
 * call starts with that context pushed as thread default, and RunUntil then iterates the context
 * until the callback sets a done flag in the caller's stack frame. Connect finds the address
 * without autolaunch and remembers its first failure, so every later call fails the same way at
 * once. Call is the single path to the bus; HasOwner, ActivatableNames and NameOwner are calls to
 * the bus daemon itself. FromGError turns GLib errors into NotificationError.
 */
#include "platform/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vesk::notifications {
namespace {

// The bus daemon's own name and path, used for the queries about names.
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// Closing the connection at the end only waits for the worker thread to shut
// the socket, which takes no time unless the thread itself is stuck.
constexpr guint kCloseTimeoutMs = 1000;

// Owns a GError so that an early return still frees it.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// GLib's lookup without its last resort, autolaunch, which would start a bus
// (and with it a session) just so a helper could find it empty.
std::optional<std::string> SessionBusAddress() {
  const gchar* configured = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // A non-empty DBUS_SESSION_BUS_ADDRESS always wins over the runtime-directory socket.
  if (configured != nullptr && *configured != '\0') return std::string(configured);
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string path = std::string(runtime) + "/bus";
  struct stat info{};
  // The fallback is used only when $XDG_RUNTIME_DIR/bus is a socket owned by the real user;
  // otherwise there is no session bus.
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != getuid()) {
    return std::nullopt;
  }
  // The path is escaped because characters such as ',' or ';' are special in D-Bus addresses.
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Makes `context` the thread default for the scope, so async answers are
// dispatched to it and nowhere else.
class ThreadDefaultContext {
 public:
  // Push and pop are paired by scope, so the context is popped on every return path.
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

// Reads a reply of type (as). The "&s" strings are borrowed only for each loop turn, so each one
// is added to the result before the next turn.
Names NamesIn(GVariant* reply) {
  Names names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) names.emplace(name);
  g_variant_iter_free(iter);
  return names;
}

std::string WithoutNul(std::string text) {
  std::erase(text, '\0');
  return text;
}

// For a remote error, the domain becomes the D-Bus error name and the message loses GDBus's
// remote-error prefix; for any other error, the domain is the GLib quark's string.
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
  // An empty message falls back to the domain, so the text after "Notification failed: " is never
  // empty.
  if (result.localizedDescription.empty()) result.localizedDescription = result.domain;
  return result;
}

SessionBus::SessionBus() : context_(g_main_context_new()) {}

// After closing, pending sources and callbacks are drained without blocking, so nothing queued on
// the context is left when it is released.
SessionBus::~SessionBus() {
  if (connection_ != nullptr) {
    Close();
    g_object_unref(connection_);
  }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

std::expected<void, NotificationError> SessionBus::Connect() {
  // An existing connection is reused. A failure is kept for the whole run, so later operations do
  // not wait for the timeout again.
  if (connection_ != nullptr) return {};
  if (connectionFailure_) return std::unexpected(*connectionFailure_);
  const std::optional<std::string> address = SessionBusAddress();
  if (!address) {
    connectionFailure_ =
        NotificationError{"Vesk", 3, "No D-Bus session bus is available for notifications"};
    return std::unexpected(*connectionFailure_);
  }

  // The callback writes into this stack frame. That is sound only because RunUntil returns after
  // the callback has run.
  struct Pending {
    bool done = false;
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
  } pending;
  ThreadDefaultContext scope(context_);
  GCancellable* cancellable = g_cancellable_new();
  // AUTHENTICATION_CLIENT authenticates to the bus, and MESSAGE_BUS_CONNECTION also registers with
  // the bus daemon, so the connection can then make and receive named calls.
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
  // When the timeout fires, it cancels the cancellable. The pending connect then completes with a
  // cancellation error, which sets done, so the wait always ends.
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
  // The timeout source is destroyed before the cancellable is released, so its callback can never
  // run on a freed cancellable.
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_object_unref(cancellable);

  // On failure GIO sets the error. Its converted form becomes the remembered connection failure,
  // and the GError itself is freed.
  if (pending.connection == nullptr) {
    connectionFailure_ = FromGError(pending.error);
    g_error_free(pending.error);
    return std::unexpected(*connectionFailure_);
  }
  connection_ = pending.connection;
  return {};
}

// GDBus checks the reply against reply_type, so a reply of another type arrives as an error.
// timeout_ms bounds each call, which lets RunUntil end.
std::expected<Variant, NotificationError> SessionBus::Call(const char* destination,
                                                           const char* path, const char* interface,
                                                           const char* method, GVariant* parameters,
                                                           const char* reply_type,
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
  // Without a reply, the error is owned by Error and converted; otherwise the reply is wrapped in
  // Variant.
  if (pending.reply == nullptr) {
    Error error(pending.error);
    return std::unexpected(FromGError(error.get()));
  }
  return Variant(pending.reply);
}

std::expected<bool, NotificationError> SessionBus::HasOwner(const char* name) {
  auto owned = Call(kBusName, kBusPath, kBusName, "NameHasOwner", g_variant_new("(s)", name), "(b)",
                    G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs);
  if (!owned) return std::unexpected(owned.error());
  gboolean has_owner = FALSE;
  // The reply type was checked as (b) in Call, so reading it here cannot mismatch.
  g_variant_get(owned->get(), "(b)", &has_owner);
  return has_owner != FALSE;
}

std::expected<Names, NotificationError> SessionBus::ActivatableNames() {
  auto activatable = Call(kBusName, kBusPath, kBusName, "ListActivatableNames", nullptr, "(as)",
                          G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs);
  if (!activatable) return std::unexpected(activatable.error());
  return NamesIn(activatable->get());
}

std::expected<std::string, NotificationError> SessionBus::NameOwner(const char* name) {
  auto owner = Call(kBusName, kBusPath, kBusName, "GetNameOwner", g_variant_new("(s)", name), "(s)",
                    G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs);
  if (!owner) return std::unexpected(owner.error());
  const gchar* unique = nullptr;
  // The "&s" string borrows from the reply, so it is copied into a std::string while the reply is
  // still held.
  g_variant_get(owner->get(), "(&s)", &unique);
  return std::string(unique);
}

std::string SessionBus::Guid() const {
  // Before a successful Connect there is no connection and the GUID is an empty string.
  if (connection_ == nullptr) return {};
  const gchar* guid = g_dbus_connection_get_guid(connection_);
  return guid == nullptr ? std::string() : std::string(guid);
}

// Waits for the close for a bounded time. Given up, its answer still
// arrives later on this context, which nobody serves any more; the state
// it writes to is shared, so that is harmless.
void SessionBus::Close() {
  // `closed` is shared with a heap copy handed to the callback, which deletes that copy, so the
  // flag outlives a Close that gave up. `timed_out` lives on the stack; destroying its source
  // before returning keeps that callback from touching the flag later.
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
void SessionBus::RunUntil(const bool& done) {
  while (!done) g_main_context_iteration(context_, TRUE);
}

}  // namespace vesk::notifications
