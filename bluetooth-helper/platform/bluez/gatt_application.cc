/*
 * Serves one GATT service to bluetoothd over D-Bus. publish() stores the description, registers an
 * object at the root, one for the service and one per characteristic, all on a single vtable with
 * `this` as user data, then asks the Registration to register the root; its answer reaches the
 * delegate as didAddService. Property reads and GetManagedObjects are built from the stored
 * description. ReadValue and WriteValue become AttRequests kept in pending_ by id until respond()
 * answers the invocation; any still unanswered when the delegate's callback returns are failed.
 * Whether objects are exported is whether objectIds_ is empty, which publish, remove and forget
 * all rely on.
 */
#include "platform/bluez/gatt_application.h"

#include <functional>
#include <utility>

#include "platform/bluez/bluez_mapping.h"

namespace vesk::bluetooth::bluez {
namespace {

constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

// One document for all three interfaces; interfaceInfo() picks the part each object exports. No
// property is writable, and the root exposes only GetManagedObjects.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue">
      <arg name="options" type="a{sv}" direction="in"/>
      <arg name="value" type="ay" direction="out"/>
    </method>
    <method name="WriteValue">
      <arg name="value" type="ay" direction="in"/>
      <arg name="options" type="a{sv}" direction="in"/>
    </method>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
  </interface>
</node>)";

// Builds one {interface: {name: value}} entry. `get` is called once per name, in order, and every
// name passed must be one it answers, since a null cannot go into the dictionary.
GVariant* interfaceProperties(const char* interface, const std::vector<const char*>& names,
                              const std::function<GVariant*(const std::string&)>& get) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const char* name : names) g_variant_builder_add(&builder, "{sv}", name, get(name));
  // The floating dictionary from g_variant_builder_end is taken over by the "@" in the new entry.
  return g_variant_new("{s@a{sv}}", interface, g_variant_builder_end(&builder));
}

}  // namespace

GattApplication::GattApplication(Application& application, BluetoothdWatch& bluetoothd,
                                 PeripheralManager& manager, PeripheralManagerDelegate& delegate,
                                 std::string root)
    : application_(application),
      bluetoothd_(bluetoothd),
      manager_(manager),
      delegate_(delegate),
      root_(std::move(root)),
      registration_(bluetoothd, kGattManagerInterface, "RegisterApplication",
                    "UnregisterApplication") {}

GattApplication::~GattApplication() {
  // Each waiting central gets an error instead of a reply that would never come; returning an
  // error consumes the invocation.
  for (auto& [id, pending] : pending_) {
    g_dbus_method_invocation_return_dbus_error(pending.invocation, "org.bluez.Error.Failed",
                                               "The peripheral has gone away");
  }
}

void GattApplication::publish(const ServiceDescription& service) {
  // Refused while bluetoothd is unreachable or a service is already exported. The answer goes
  // through application_.async, so didAddService is not called from inside publish(); exported()
  // is checked again when it runs, to choose the error.
  if (!bluetoothd_.reachable() || exported()) {
    application_.async(lifetime_.guarded([this, service] {
      delegate_.didAddService(manager_, service,
                              exported() ? PlatformError{"org.bluez.Error.AlreadyExists", 0,
                                                         "A service is already published"}
                                         : unavailableError());
    }));
    return;
  }
  // Must precede exportObjects(), which takes the number of characteristic objects from service_.
  service_ = service;
  exportObjects();
  registration_.request(root_, [this, service](const GError* error) {
    if (error != nullptr) {
      // Unexporting on failure makes exported() false again, so a later publish() is not refused
      // as AlreadyExists.
      unexportObjects();
      delegate_.didAddService(manager_, service, platformError(error));
      return;
    }
    delegate_.didAddService(manager_, service, std::nullopt);
  });
}

void GattApplication::remove() {
  // Without exported objects there is nothing to withdraw.
  if (!exported()) return;
  registration_.withdraw();
  unexportObjects();
}

void GattApplication::forget() {
  // Unlike remove(), this does not check exported(); unexporting an empty list does nothing.
  registration_.forget();
  unexportObjects();
}

void GattApplication::respond(const AttRequest& request, AttResult result) {
  auto it = pending_.find(request.id);
  // The entry is copied and erased before answering, so a second respond() for the same id returns
  // here.
  if (it == pending_.end()) return;  // answered already, or not ours
  Pending pending = it->second;
  pending_.erase(it);
  if (auto name = errorNameFor(result)) {
    // The error text is the result's value as two upper-case hex digits, for example 0x80 gives
    // "0x80".
    gchar* message = g_strdup_printf("0x%02X", static_cast<unsigned>(result));
    g_dbus_method_invocation_return_dbus_error(pending.invocation, std::string(*name).c_str(),
                                               message);
    g_free(message);
    return;
  }
  // A read answers with the caller's request.value, or an empty byte array when it has none; a
  // write answers with an empty reply.
  if (pending.isRead) {
    static const std::vector<std::uint8_t> kNothing;
    g_dbus_method_invocation_return_value(
        pending.invocation,
        g_variant_new("(@ay)", bytesVariant(request.value ? *request.value : kNothing)));
  } else {
    g_dbus_method_invocation_return_value(pending.invocation, nullptr);
  }
}

void GattApplication::exportObjects() {
  // Static, because GDBus keeps the pointer for as long as the objects stay registered. No
  // set-property handler, so property writes are refused.
  static const GDBusInterfaceVTable vtable = {
      &GattApplication::onMethodCall, &GattApplication::onGetProperty, nullptr, {}};
  GDBusConnection* connection = bluetoothd_.connection();
  // Root, service, then characteristics in index order; unexportObjects() skips any id of 0.
  objectIds_.push_back(registerObject(
      connection, root_, interfaceInfo(kIntrospection, kObjectManagerInterface), vtable, this));
  objectIds_.push_back(registerObject(
      connection, servicePath(), interfaceInfo(kIntrospection, kServiceInterface), vtable, this));
  for (std::size_t i = 0; i < service_.characteristics.size(); ++i) {
    objectIds_.push_back(registerObject(connection, characteristicPath(i),
                                        interfaceInfo(kIntrospection, kCharacteristicInterface),
                                        vtable, this));
  }
}

void GattApplication::unexportObjects() {
  for (guint id : objectIds_) {
    if (id != 0) g_dbus_connection_unregister_object(bluetoothd_.connection(), id);
  }
  // Clearing is what makes exported() false.
  objectIds_.clear();
}

// Rebuilds each characteristic's path and compares it: with root "/app", "/app/service0/char1"
// gives 1, and any other path gives nothing.
std::optional<std::size_t> GattApplication::characteristicIndex(const gchar* path) const {
  for (std::size_t i = 0; i < service_.characteristics.size(); ++i) {
    if (characteristicPath(i) == path) return i;
  }
  return std::nullopt;
}

GVariant* GattApplication::serviceProperty(const std::string& name) const {
  if (name == "UUID") return g_variant_new_string(bluezUuidText(service_.type).c_str());
  if (name == "Primary") return g_variant_new_boolean(service_.primary);
  // A null here becomes an unknown-property error in onGetProperty().
  return nullptr;
}

GVariant* GattApplication::characteristicProperty(std::size_t index,
                                                  const std::string& name) const {
  // `index` must be in range; callers take it from characteristicIndex() or a loop over the
  // characteristics.
  const auto& characteristic = service_.characteristics[index];
  if (name == "UUID") return g_variant_new_string(bluezUuidText(characteristic.type).c_str());
  if (name == "Service") return g_variant_new_object_path(servicePath().c_str());
  if (name == "Flags") return stringsVariant(characteristicFlags(characteristic));
  return nullptr;
}

// Lists the service and each characteristic, each with its one interface; the root object is not
// listed.
GVariant* GattApplication::managedObjects() const {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  auto addObject = [&](const std::string& path, GVariant* entry) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add_value(&interfaces, entry);
    g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(),
                          g_variant_builder_end(&interfaces));
  };
  addObject(servicePath(),
            interfaceProperties(kServiceInterface, {"UUID", "Primary"},
                                [this](const std::string& n) { return serviceProperty(n); }));
  for (std::size_t i = 0; i < service_.characteristics.size(); ++i) {
    addObject(characteristicPath(i),
              interfaceProperties(
                  kCharacteristicInterface, {"UUID", "Service", "Flags"},
                  [this, i](const std::string& n) { return characteristicProperty(i, n); }));
  }
  return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
}

GVariant* GattApplication::onGetProperty(GDBusConnection*, const gchar*, const gchar* path,
                                         const gchar* interface, const gchar* property,
                                         GError** error, gpointer data) {
  auto* self = static_cast<GattApplication*>(data);
  GVariant* value = nullptr;
  if (g_strcmp0(interface, kServiceInterface) == 0) {
    value = self->serviceProperty(property);
  } else if (g_strcmp0(interface, kCharacteristicInterface) == 0) {
    // A path that is no characteristic leaves value null, so the caller gets the same
    // unknown-property error.
    if (auto index = self->characteristicIndex(path)) {
      value = self->characteristicProperty(*index, property);
    }
  }
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  }
  return value;
}

void GattApplication::onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar*, const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<GattApplication*>(data);
  // Answered before the sender check, so any caller on the bus may read the object tree.
  if (g_strcmp0(method, "GetManagedObjects") == 0) {
    g_dbus_method_invocation_return_value(invocation, self->managedObjects());
    return;
  }
  // Only bluetoothd speaks for centrals; anyone else on the bus could pose as a phone.
  if (!self->bluetoothd_.isBluetoothd(sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                               "Only bluetoothd may call this object");
    return;
  }
  // Any method other than ReadValue is parsed as WriteValue below; besides GetManagedObjects,
  // these two are the only methods the introspection declares.
  self->handleRequest(path, method, parameters, invocation);
}

// One ReadValue or WriteValue from bluetoothd: one request for the delegate.
void GattApplication::handleRequest(const gchar* path, const gchar* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation) {
  auto index = characteristicIndex(path);
  if (!index) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                               "No such characteristic");
    return;
  }
  bool isRead = g_strcmp0(method, "ReadValue") == 0;
  GVariant* options = nullptr;
  AttRequest request;
  if (isRead) {
    // "@" hands out new references; options are released after the lookups below, and the written
    // value right after it is copied.
    g_variant_get(parameters, "(@a{sv})", &options);
  } else {
    GVariant* value = nullptr;
    g_variant_get(parameters, "(@ay@a{sv})", &value, &options);
    request.value = bytesOf(value);
    g_variant_unref(value);
  }
  // Ids start at 1 and grow by one per request, so none repeats during a run.
  request.id = ++lastRequestId_;
  request.characteristic = service_.characteristics[*index].type;
  const gchar* device = nullptr;
  // Requests without a device all share the central recorded for the empty string.
  if (!g_variant_lookup(options, "device", "&o", &device)) device = "";
  request.central = centralFor(device);
  GVariant* offset = g_variant_lookup_value(options, "offset", nullptr);
  // A missing offset, or one integerOption() yields nothing for, reads as 0.
  request.offset = integerOption(offset).value_or(0);
  if (offset != nullptr) g_variant_unref(offset);
  g_variant_unref(options);

  // Watched before the delegate runs, because its callbacks may destroy this object; afterwards no
  // member is touched unless the watch shows it still alive.
  auto alive = lifetime_.watch();
  // Recorded before the delegate is called, so a respond() from inside its callback finds the
  // entry.
  pending_[request.id] = Pending{invocation, isRead};
  if (isRead) {
    delegate_.didReceiveReadRequest(manager_, request);
  } else {
    // Each WriteValue reaches the delegate as a batch of one.
    std::vector<AttRequest> batch{request};
    delegate_.didReceiveWriteRequests(manager_, batch);
  }
  if (!alive.lock()) return;
  // The central must not wait for an answer that will never come.
  auto it = pending_.find(request.id);
  if (it != pending_.end()) {
    g_dbus_method_invocation_return_dbus_error(it->second.invocation, "org.bluez.Error.Failed",
                                               "The request was not answered");
    pending_.erase(it);
  }
}

// One identifier per remote device for the whole run, unrelated to its address.
Uuid GattApplication::centralFor(const std::string& device) {
  // The same device string always gets the same identifier; entries stay for the whole run.
  auto it = centrals_.find(device);
  if (it != centrals_.end()) return it->second;
  gchar* text = g_uuid_string_random();
  // If the random text does not parse, the central gets Uuid(), and that value is still recorded
  // for the device.
  Uuid central = Uuid::fromString(text).value_or(Uuid());
  g_free(text);
  centrals_.emplace(device, central);
  return central;
}

}  // namespace vesk::bluetooth::bluez
