#include "platform/bluez/le_advertisement.h"

#include <utility>
#include <vector>

#include "platform/bluez/bluez_mapping.h"
#include "text/characters.h"

namespace vesk::bluetooth::bluez {
namespace {

constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// A scan response holds 31 bytes, and the name's field takes two of them for
// its length and type. Nothing else goes there (the advertisement asks for no
// appearance and no scan response data), so 29 bytes of name fit. bluetoothd
// shortens a longer name at a byte count, which can end inside a character
// and leave invalid UTF-8 on the air: cut at a character boundary ourselves.
constexpr std::size_t kNameRoom = 31 - 2;

// bluetoothd reads the advertisement with a D-Bus client that first asks the
// object for the objects below it (GetManagedObjects: there are none), and
// sets TxPower to what the controller chose once it advertises. TxPower is
// absent until then: a value present at registration would be a request.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="LocalName" type="s" access="read"/>
    <property name="Discoverable" type="b" access="read"/>
    <property name="TxPower" type="n" access="readwrite"/>
  </interface>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
  </interface>
</node>)";

constexpr const char* kOnlyBluetoothd = "Only bluetoothd may call this object";

// The errors a property handler can give, by their D-Bus names: GDBus sends a
// property handler's GError under the name registered for it.
enum class PropertyError { notPermitted };

GQuark propertyErrorQuark() {
  static const GDBusErrorEntry entries[] = {
      {static_cast<gint>(PropertyError::notPermitted), "org.bluez.Error.NotPermitted"}};
  static gsize quark = 0;
  g_dbus_error_register_error_domain("vesk-bluez-property-error-quark", &quark, entries,
                                     G_N_ELEMENTS(entries));
  return static_cast<GQuark>(quark);
}

}  // namespace

LeAdvertisement::LeAdvertisement(Application& application, BluetoothdWatch& bluetoothd,
                                 PeripheralManager& manager, PeripheralManagerDelegate& delegate,
                                 std::string path)
    : application_(application),
      bluetoothd_(bluetoothd),
      manager_(manager),
      delegate_(delegate),
      path_(std::move(path)),
      registration_(bluetoothd, kAdvertisingManagerInterface, "RegisterAdvertisement",
                    "UnregisterAdvertisement") {}

void LeAdvertisement::start(const AdvertisementData& advertisement) {
  if (!bluetoothd_.reachable() || exported()) {
    application_.async(
        lifetime_.guarded([this] { delegate_.didStartAdvertising(manager_, unavailableError()); }));
    return;
  }
  advertisement_ = advertisement;
  localName_ = text::firstCharactersWithin(advertisement.localName, kNameRoom);
  txPower_.reset();
  static const GDBusInterfaceVTable vtable = {&LeAdvertisement::onMethodCall,
                                              &LeAdvertisement::onGetProperty,
                                              &LeAdvertisement::onSetProperty,
                                              {}};
  for (const char* interface : {kAdvertisementInterface, kObjectManagerInterface}) {
    objectIds_.push_back(registerObject(bluetoothd_.connection(), path_,
                                        interfaceInfo(kIntrospection, interface), vtable, this));
  }
  registration_.request(path_, [this](const GError* error) {
    if (error != nullptr) {
      unexport();
      delegate_.didStartAdvertising(manager_, platformError(error));
      return;
    }
    delegate_.didStartAdvertising(manager_, std::nullopt);
  });
}

void LeAdvertisement::stop() {
  if (!exported()) return;
  registration_.withdraw();
  unexport();
}

void LeAdvertisement::forget() {
  registration_.forget();
  unexport();
}

void LeAdvertisement::unexport() {
  for (guint id : objectIds_) {
    if (id != 0) g_dbus_connection_unregister_object(bluetoothd_.connection(), id);
  }
  objectIds_.clear();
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
  // An empty name is left out rather than sent as an empty field.
  if (name == "LocalName" && !localName_.empty()) return g_variant_new_string(localName_.c_str());
  // The LE General Discoverable flag, whatever the adapter's own setting.
  if (name == "Discoverable") return g_variant_new_boolean(TRUE);
  if (name == "TxPower" && txPower_) return g_variant_new_int16(*txPower_);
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

gboolean LeAdvertisement::onSetProperty(GDBusConnection*, const gchar* sender, const gchar*,
                                        const gchar*, const gchar* property, GVariant* value,
                                        GError** error, gpointer data) {
  // GDBus has checked the value's type against the introspection and refused
  // read-only properties: this is TxPower, an int16.
  auto* self = static_cast<LeAdvertisement*>(data);
  if (!self->bluetoothd_.isBluetoothd(sender)) {
    g_set_error_literal(error, propertyErrorQuark(), static_cast<gint>(PropertyError::notPermitted),
                        kOnlyBluetoothd);
    return FALSE;
  }
  if (g_strcmp0(property, "TxPower") != 0) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only", property);
    return FALSE;
  }
  self->txPower_ = g_variant_get_int16(value);
  return TRUE;
}

void LeAdvertisement::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar* interface, const gchar*, GVariant*,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<LeAdvertisement*>(data);
  if (g_strcmp0(interface, kObjectManagerInterface) == 0) {
    // Nothing lives below the advertisement.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a{oa{sa{sv}}})",
                                  g_variant_new_array(G_VARIANT_TYPE("{oa{sa{sv}}}"), nullptr, 0)));
    return;
  }
  if (!self->bluetoothd_.isBluetoothd(sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                               kOnlyBluetoothd);
    return;
  }
  // Release: bluetoothd dropped the advertisement by itself; there is nothing
  // left to unregister.
  self->registration_.released();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace vesk::bluetooth::bluez
