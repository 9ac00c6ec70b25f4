// The D-Bus plumbing that the parts of the BlueZ backend share: bluetoothd's
// names, asynchronous calls, and conversions between GVariants and our types.
//
// Everything here runs on the default main context, which the application's
// loop serves: that is the main thread.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_DBUS_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_DBUS_H_

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_error.h"

namespace vesk::bluetooth::bluez {

inline constexpr const char* kBluezName = "org.bluez";
inline constexpr const char* kBusName = "org.freedesktop.DBus";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kGattManagerInterface = "org.bluez.GattManager1";
inline constexpr const char* kAdvertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// For connections of our own: the shared one ends the process when the bus goes away.
inline constexpr auto kBusConnectionFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
// bluetoothd answers registrations only after reading our objects; give it time.
inline constexpr int kRegistrationTimeoutMs = 30000;
inline constexpr int kQueryTimeoutMs = 10000;

// The D-Bus error name a remote peer answered with; empty for local errors.
std::string remoteErrorName(const GError* error);

// `error` as a platform error: the remote error name (or the GLib domain) and
// the message without the name.
PlatformError platformError(const GError* error);

// Whether a failure to connect is the bus turning this process away: the
// socket's permissions (EACCES), or a bus whose policy does not allow our user
// and so closes the connection right after authenticating it.
bool refusedByBus(const GError* error);

// What a request that cannot reach bluetoothd at all is answered with.
PlatformError unavailableError();

// One asynchronous method call whose reply (or error) goes to `done` on the
// main context. `done` is always called exactly once; GError is owned by us.
using ReplyHandler = std::function<void(GVariant* reply, const GError* error)>;

void callAsync(GDBusConnection* connection, const char* destination, const std::string& path,
               const char* interface, const char* method, GVariant* parameters,
               const GVariantType* replyType, int timeoutMs, ReplyHandler done);

// The interface `name` of the introspection document `xml`; the document is
// parsed once and kept for the process's lifetime, so `xml` must be a literal.
GDBusInterfaceInfo* interfaceInfo(const char* xml, const char* name);

// Exports `interface` at `path` with `vtable` and `data`; 0 (with a warning)
// when the path is taken.
guint registerObject(GDBusConnection* connection, const std::string& path,
                     GDBusInterfaceInfo* interface, const GDBusInterfaceVTable& vtable, void* data);

// An integer option of any D-Bus integer type; nothing for other types.
std::optional<std::int64_t> integerOption(GVariant* value);

std::vector<std::uint8_t> bytesOf(GVariant* value);
GVariant* bytesVariant(const std::vector<std::uint8_t>& bytes);
GVariant* stringsVariant(const std::vector<std::string>& strings);
GVariant* emptyOptions();

// A token whose weak holders learn that its owner is gone. GLib callbacks may
// outlive the object that started them (a reply can arrive after it is
// destroyed), so each holds the token weakly and checks it first.
class Lifetime {
 public:
  std::weak_ptr<char> watch() const { return token_; }

  // Wraps `f` so that it does nothing once the owner is gone.
  template <class F>
  auto guarded(F f) const {
    return [alive = watch(), f = std::move(f)](auto&&... args) mutable {
      if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<char> token_ = std::make_shared<char>();
};

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_DBUS_H_
