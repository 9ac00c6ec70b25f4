/*
 * Shared D-Bus helpers for the BlueZ backend: turning GErrors into platform errors and telling bus
 * refusals apart, issuing asynchronous calls whose handler lives on the heap until the reply
 * arrives, caching parsed introspection documents, exporting objects, and converting GVariants to
 * and from integers, byte vectors and string arrays. The introspection cache takes no lock, so it
 * must only be used from the main context.
 */
#include "platform/bluez/bluez_dbus.h"

#include <algorithm>
#include <map>

namespace vesk::bluetooth::bluez {

std::string remoteErrorName(const GError* error) {
  if (error == nullptr) return {};
  // GLib returns null here for errors that did not come from a remote peer, so local errors give
  // an empty name.
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string result = name != nullptr ? name : "";
  g_free(name);
  return result;
}

PlatformError platformError(const GError* error) {
  PlatformError result;
  std::string remote = remoteErrorName(error);
  // The remote name wins; otherwise the GLib domain's quark text is used, such as
  // "g-io-error-quark" for a local GIO error.
  result.domain = !remote.empty() ? remote : g_quark_to_string(error->domain);
  result.code = error->code;
  // Stripping runs on a copy because `error` is const; it drops the "GDBus.Error:name: " prefix,
  // so the description is only the message.
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  result.description = copy->message;
  g_error_free(copy);
  return result;
}

bool refusedByBus(const GError* error) {
  // Either the socket is refused locally, or the bus closes right after authenticating, or it
  // answers AccessDenied.
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         remoteErrorName(error) == kAccessDenied;
}

PlatformError unavailableError() {
  return PlatformError{"org.bluez.Error.NotReady", 0, "Bluetooth is not available"};
}

void callAsync(GDBusConnection* connection, const char* destination, const std::string& path,
               const char* interface, const char* method, GVariant* parameters,
               const GVariantType* replyType, int timeoutMs, ReplyHandler done) {
  // The callback below takes ownership of this heap copy and frees it after calling it.
  auto* handler = new ReplyHandler(std::move(done));
  g_dbus_connection_call(
      connection, destination, path.c_str(), interface, method, parameters, replyType,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyHandler> owned(static_cast<ReplyHandler*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        (*owned)(reply, error);
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
      },
      handler);
}

GDBusInterfaceInfo* interfaceInfo(const char* xml, const char* name) {
  // Main thread only, like every caller. Never destroyed: the documents live
  // as long as the process.
  static auto& documents = *new std::map<const char*, GDBusNodeInfo*>;
  GDBusNodeInfo*& info = documents[xml];
  if (info == nullptr) info = g_dbus_node_info_new_for_xml(xml, nullptr);
  return g_dbus_node_info_lookup_interface(info, name);
}

guint registerObject(GDBusConnection* connection, const std::string& path,
                     GDBusInterfaceInfo* interface, const GDBusInterfaceVTable& vtable,
                     void* data) {
  GError* error = nullptr;
  guint id = g_dbus_connection_register_object(connection, path.c_str(), interface, &vtable, data,
                                               nullptr, &error);
  // Only a failed export sets `error`, so it is read and freed only here.
  if (id == 0) {
    g_warning("cannot export %s: %s", path.c_str(), error->message);
    g_error_free(error);
  }
  return id;
}

std::optional<std::int64_t> integerOption(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  const GVariantType* type = g_variant_get_type(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT64)) {
    // Values above G_MAXINT64 are clamped: 18446744073709551615 becomes 9223372036854775807.
    return static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(value), G_MAXINT64));
  }
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  // Any other type, such as a byte, a boolean or a string, gives no value.
  return std::nullopt;
}

std::vector<std::uint8_t> bytesOf(GVariant* value) {
  gsize size = 0;
  // `value` must be a byte array; `size` counts its one-byte elements.
  const auto* data =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, sizeof(guint8)));
  return std::vector<std::uint8_t>(data, data + size);
}

GVariant* bytesVariant(const std::vector<std::uint8_t>& bytes) {
  // GLib copies the bytes into the new floating variant, so `bytes` need not outlive it.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), sizeof(guint8));
}

GVariant* stringsVariant(const std::vector<std::string>& strings) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& s : strings) g_variant_builder_add(&builder, "s", s.c_str());
  return g_variant_builder_end(&builder);
}

GVariant* emptyOptions() {
  // An empty a{sv} dictionary, floating, for calls whose options argument is left empty.
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

}  // namespace vesk::bluetooth::bluez
