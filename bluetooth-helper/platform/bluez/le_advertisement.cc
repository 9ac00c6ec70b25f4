#include "platform/bluez/le_advertisement.h"

#include <utility>
#include <vector>

#include "platform/bluez/bluez_mapping.h"

namespace vesk::bluetooth::bluez {
namespace {

constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="LocalName" type="s" access="read"/>
  </interface>
</node>)";

}  // namespace

LeAdvertisement::LeAdvertisement(Application& application, BluetoothdWatch& bluetoothd,
                                 PeripheralManager& manager, PeripheralManagerDelegate& delegate,
                                 std::string path)
    : application_(application),
      bluetoothd_(bluetoothd),
      manager_(manager),
      delegate_(delegate),
      path_(std::move(path)) {}

void LeAdvertisement::start(const AdvertisementData& advertisement) {
  if (!bluetoothd_.reachable() || objectId_ != 0) {
    application_.async(
        lifetime_.guarded([this] { delegate_.didStartAdvertising(manager_, unavailableError()); }));
    return;
  }
  advertisement_ = advertisement;
  static const GDBusInterfaceVTable vtable = {
      &LeAdvertisement::onMethodCall, &LeAdvertisement::onGetProperty, nullptr, {}};
  objectId_ = registerObject(bluetoothd_.connection(), path_,
                             interfaceInfo(kIntrospection, kAdvertisementInterface), vtable, this);
  unsigned generation = ++generation_;
  callAsync(
      bluetoothd_.connection(), kBluezName, bluetoothd_.adapter(), kAdvertisingManagerInterface,
      "RegisterAdvertisement", g_variant_new("(o@a{sv})", path_.c_str(), emptyOptions()), nullptr,
      kRegistrationTimeoutMs, lifetime_.guarded([this, generation](GVariant*, const GError* error) {
        if (generation != generation_) {
          if (error == nullptr && bluetoothd_.present() && bluetoothd_.reachable()) {
            bluetoothd_.unregister(kAdvertisingManagerInterface, "UnregisterAdvertisement", path_);
          }
          return;
        }
        if (error != nullptr) {
          unexport();
          delegate_.didStartAdvertising(manager_, platformError(error));
          return;
        }
        registered_ = true;
        delegate_.didStartAdvertising(manager_, std::nullopt);
      }));
}

void LeAdvertisement::stop() {
  if (objectId_ == 0) return;
  ++generation_;
  if (registered_ && bluetoothd_.present()) {
    bluetoothd_.unregister(kAdvertisingManagerInterface, "UnregisterAdvertisement", path_);
    // The process may end right after this; the advertisement must not outlive it.
    bluetoothd_.flushBriefly();
  }
  unexport();
}

void LeAdvertisement::forget() {
  ++generation_;
  unexport();
}

void LeAdvertisement::unexport() {
  if (objectId_ != 0) g_dbus_connection_unregister_object(bluetoothd_.connection(), objectId_);
  objectId_ = 0;
  registered_ = false;
}

GVariant* LeAdvertisement::property(const std::string& name) const {
  if (name == "Type") return g_variant_new_string("peripheral");
  if (name == "ServiceUUIDs") {
    std::vector<std::string> uuids;
    uuids.reserve(advertisement_.serviceUuids.size());
    for (const auto& uuid : advertisement_.serviceUuids) uuids.push_back(bluezUuidText(uuid));
    return stringsVariant(uuids);
  }
  // The name goes only here: also asking for "local-name" in Includes fails.
  if (name == "LocalName") return g_variant_new_string(advertisement_.localName.c_str());
  return nullptr;
}

GVariant* LeAdvertisement::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* property, GError** error, gpointer data) {
  GVariant* value = static_cast<LeAdvertisement*>(data)->property(property);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  }
  return value;
}

void LeAdvertisement::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar*, const gchar*, GVariant*,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<LeAdvertisement*>(data);
  if (!self->bluetoothd_.isBluetoothd(sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                               "Only bluetoothd may call this object");
    return;
  }
  // Release: bluetoothd dropped the advertisement by itself.
  self->registered_ = false;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace vesk::bluetooth::bluez
