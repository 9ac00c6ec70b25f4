#include "platform/bluez/bluez_authorization.h"

#include <gio/gio.h>

#include <memory>

#include "platform/bluez/bluez_dbus.h"

namespace vesk::bluetooth::bluez {
namespace {

// The permission modes answer the host directly; a wedged bus or bluetoothd
// must not stall them long. Bounds the whole probe, connecting included.
constexpr int kProbeTimeoutMs = 5000;

}  // namespace

// Runs on a main context of its own, asynchronously, so that one deadline
// bounds the connection's set-up and the ping alike. A step still under way at
// the deadline is abandoned: its callback never runs, as nothing serves the
// context any more, and the process ends right after the answer.
Authorization probeAuthorization() {
  struct Probe {
    Authorization result = Authorization::allowed;
    bool done = false;
    GDBusConnection* connection = nullptr;
  };
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_error_free(error);
    return Authorization::allowed;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Shared with the callbacks, which may outlive this call once it gave up.
  auto* probe = new std::shared_ptr<Probe>(std::make_shared<Probe>());
  std::shared_ptr<Probe> state = *probe;
  g_dbus_connection_new_for_address(
      address, kBusConnectionFlags, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Probe>*>(data);
        Probe& p = **held;
        GError* failure = nullptr;
        p.connection = g_dbus_connection_new_for_address_finish(result, &failure);
        if (p.connection == nullptr) {
          if (refusedByBus(failure)) p.result = Authorization::denied;
          g_error_free(failure);
          p.done = true;
          delete held;
          return;
        }
        // Ping has no effect on bluetoothd; the bus applies its policy before delivering it.
        g_dbus_connection_call(
            p.connection, kBluezName, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* reply, gpointer heldPing) {
              auto* owner = static_cast<std::shared_ptr<Probe>*>(heldPing);
              GError* pingError = nullptr;
              GVariant* answer =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), reply, &pingError);
              if (answer != nullptr) {
                g_variant_unref(answer);
              } else {
                if (remoteErrorName(pingError) == kAccessDenied) {
                  (*owner)->result = Authorization::denied;
                }
                g_error_free(pingError);
              }
              (*owner)->done = true;
              delete owner;
            },
            held);
      },
      probe);
  g_free(address);

  const gint64 deadline = g_get_monotonic_time() + kProbeTimeoutMs * G_TIME_SPAN_MILLISECOND;
  GSource* alarm = g_timeout_source_new(kProbeTimeoutMs);
  g_source_set_callback(alarm, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(alarm, context);
  while (!state->done && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(alarm);
  g_source_unref(alarm);
  Authorization result = state->done ? state->result : Authorization::allowed;
  if (state->done && state->connection != nullptr) {
    // Dropped without a close, which would wait on the connection's worker
    // thread: the process ends right after the answer anyway.
    g_object_unref(state->connection);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

}  // namespace vesk::bluetooth::bluez
