#include "platform/bluez/bluez_bluetooth.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluez/bluez_mapping.h"
#include "platform/bluez/bounded_flush.h"

// The manager talks to bluetoothd with asynchronous calls only: BlueZ calls
// back into our object tree (GetManagedObjects, property reads) before it
// answers RegisterApplication and RegisterAdvertisement, so a blocking call on
// the main thread would deadlock. Every GLib callback runs on the default main
// context, which the application's loop serves: that is the main thread.
//
// Callbacks may outlive the manager (a reply can arrive after it is gone), so
// each one holds the manager's `alive_` token weakly and checks it first.
namespace vesk::bluetooth {
namespace {

constexpr const char* kBluezName = "org.bluez";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kGattManagerInterface = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
// For connections of our own: the shared one ends the process when the bus goes away.
constexpr auto kBusConnectionFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
// bluetoothd answers registrations only after reading our objects; give it time.
constexpr int kRegistrationTimeoutMs = 30000;
constexpr int kQueryTimeoutMs = 10000;
// The permission modes answer the host directly; a wedged bus or bluetoothd
// must not stall them long. Bounds the whole probe, connecting included.
constexpr int kProbeTimeoutMs = 5000;
// How long the end of a registration waits for its unregistrations to reach
// the bus before it writes its final line and ends.
constexpr std::chrono::milliseconds kFlushBound{500};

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
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="LocalName" type="s" access="read"/>
  </interface>
</node>)";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

GDBusInterfaceInfo* interfaceInfo(const char* name) {
  return g_dbus_node_info_lookup_interface(introspection(), name);
}

std::string remoteErrorName(const GError* error) {
  if (error == nullptr) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string result = name != nullptr ? name : "";
  g_free(name);
  return result;
}

PlatformError platformError(const GError* error) {
  PlatformError result;
  std::string remote = remoteErrorName(error);
  result.domain = !remote.empty() ? remote : g_quark_to_string(error->domain);
  result.code = error->code;
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  result.description = copy->message;
  g_error_free(copy);
  return result;
}

// Whether a failure to connect is the bus turning this process away: the
// socket's permissions (EACCES), or a bus whose policy does not allow our user
// and so closes the connection right after authenticating it.
bool refusedByBus(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         remoteErrorName(error) == kAccessDenied;
}

PlatformError unavailableError() {
  return PlatformError{"org.bluez.Error.NotReady", 0, "Bluetooth is not available"};
}

// One asynchronous method call whose reply (or error) goes to `done` on the
// main context. `done` is always called exactly once; GError is owned by us.
using ReplyHandler = std::function<void(GVariant* reply, const GError* error)>;

void callAsync(GDBusConnection* connection, const char* destination, const std::string& path,
               const char* interface, const char* method, GVariant* parameters,
               const GVariantType* replyType, int timeoutMs, ReplyHandler done) {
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

std::optional<std::int64_t> integerOption(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  const GVariantType* type = g_variant_get_type(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT64)) {
    return static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(value), G_MAXINT64));
  }
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  return std::nullopt;
}

std::vector<std::uint8_t> bytesOf(GVariant* value) {
  gsize size = 0;
  const auto* data =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, sizeof(guint8)));
  return std::vector<std::uint8_t>(data, data + size);
}

GVariant* bytesVariant(const std::vector<std::uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), sizeof(guint8));
}

GVariant* stringsVariant(const std::vector<std::string>& strings) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& s : strings) g_variant_builder_add(&builder, "s", s.c_str());
  return g_variant_builder_end(&builder);
}

GVariant* emptyOptions() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

class BluezPeripheralManager : public PeripheralManager {
 public:
  BluezPeripheralManager(Application& application, PeripheralManagerDelegate& delegate)
      : application_(application), delegate_(delegate) {
    static unsigned serial = 0;
    root_ = "/io/vesk/bluetooth/peripheral" + std::to_string(serial++);
    connect();
  }

  ~BluezPeripheralManager() override {
    stopAdvertising();
    removeAllServices();
    for (auto& [id, pending] : pending_) {
      g_dbus_method_invocation_return_dbus_error(pending.invocation, "org.bluez.Error.Failed",
                                                 "The peripheral has gone away");
    }
    pending_.clear();
    if (connection_ != nullptr) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
      g_signal_handlers_disconnect_by_data(connection_, this);
      flushBriefly();
      g_object_unref(connection_);
    }
  }

  ManagerState state() const override { return state_; }

  // Wraps a callback so that it does nothing once this manager is gone.
  template <class F>
  auto guarded(F f) {
    return [alive = std::weak_ptr<char>(alive_), f = std::move(f)](auto&&... args) mutable {
      if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
  }

  void addService(const ServiceDescription& service) override {
    if (connection_ == nullptr || adapter_.empty() || applicationExported()) {
      deliverLater([this, service] {
        delegate_.didAddService(*this, service,
                                applicationExported()
                                    ? PlatformError{"org.bluez.Error.AlreadyExists", 0,
                                                    "A service is already published"}
                                    : unavailableError());
      });
      return;
    }
    service_ = service;
    exportApplication();
    unsigned generation = ++applicationGeneration_;
    callAsync(
        connection_, kBluezName, adapter_, kGattManagerInterface, "RegisterApplication",
        g_variant_new("(o@a{sv})", root_.c_str(), emptyOptions()), nullptr, kRegistrationTimeoutMs,
        guarded([this, generation, service, rootPath = root_](GVariant*, const GError* error) {
          // Removed before bluetoothd answered: the delegate no longer
          // waits for this service, and bluetoothd must not keep it.
          if (generation != applicationGeneration_) {
            if (error == nullptr) {
              unregisterLate(kGattManagerInterface, "UnregisterApplication", rootPath);
            }
            return;
          }
          if (error != nullptr) {
            unexportApplication();
            delegate_.didAddService(*this, service, platformError(error));
            return;
          }
          applicationRegistered_ = true;
          delegate_.didAddService(*this, service, std::nullopt);
        }));
  }

  void startAdvertising(const AdvertisementData& advertisement) override {
    if (connection_ == nullptr || adapter_.empty() || advertisementId_ != 0) {
      deliverLater([this] { delegate_.didStartAdvertising(*this, unavailableError()); });
      return;
    }
    advertisement_ = advertisement;
    std::string path = advertisementPath();
    advertisementId_ = registerObject(path, "org.bluez.LEAdvertisement1");
    unsigned generation = ++advertisingGeneration_;
    callAsync(connection_, kBluezName, adapter_, kAdvertisingManagerInterface,
              "RegisterAdvertisement", g_variant_new("(o@a{sv})", path.c_str(), emptyOptions()),
              nullptr, kRegistrationTimeoutMs,
              guarded([this, generation, path](GVariant*, const GError* error) {
                if (generation != advertisingGeneration_) {
                  if (error == nullptr) {
                    unregisterLate(kAdvertisingManagerInterface, "UnregisterAdvertisement", path);
                  }
                  return;
                }
                if (error != nullptr) {
                  unexportAdvertisement();
                  delegate_.didStartAdvertising(*this, platformError(error));
                  return;
                }
                advertisingRegistered_ = true;
                delegate_.didStartAdvertising(*this, std::nullopt);
              }));
  }

  void stopAdvertising() override {
    if (advertisementId_ == 0) return;
    ++advertisingGeneration_;
    if (advertisingRegistered_ && !owner_.empty()) {
      unregister(kAdvertisingManagerInterface, "UnregisterAdvertisement", advertisementPath());
      // The process may end right after this; the advertisement must not outlive it.
      flushBriefly();
    }
    unexportAdvertisement();
  }

  void removeAllServices() override {
    if (!applicationExported()) return;
    ++applicationGeneration_;
    if (applicationRegistered_ && !owner_.empty()) {
      unregister(kGattManagerInterface, "UnregisterApplication", root_);
      flushBriefly();
    }
    unexportApplication();
  }

  void respond(const AttRequest& request, AttResult result) override {
    auto it = pending_.find(request.id);
    if (it == pending_.end()) return;  // answered already, or not ours
    Pending pending = it->second;
    pending_.erase(it);
    if (auto name = bluez::errorNameFor(result)) {
      gchar* message = g_strdup_printf("0x%02X", static_cast<unsigned>(result));
      g_dbus_method_invocation_return_dbus_error(pending.invocation, std::string(*name).c_str(),
                                                 message);
      g_free(message);
      return;
    }
    if (pending.isRead) {
      static const std::vector<std::uint8_t> kNothing;
      g_dbus_method_invocation_return_value(
          pending.invocation,
          g_variant_new("(@ay)", bytesVariant(request.value ? *request.value : kNothing)));
    } else {
      g_dbus_method_invocation_return_value(pending.invocation, nullptr);
    }
  }

 private:
  struct Pending {
    GDBusMethodInvocation* invocation;
    bool isRead;
  };

  void deliverLater(std::function<void()> work) { application_.async(guarded(std::move(work))); }

  // Asks bluetoothd to drop the registration of `path`. Nobody waits for the
  // answer: whatever it is, this process keeps nothing of the registration.
  void unregister(const char* interface, const char* method, const std::string& path) {
    callAsync(connection_, kBluezName, adapter_, interface, method,
              g_variant_new("(o)", path.c_str()), nullptr, kQueryTimeoutMs,
              [](GVariant*, const GError*) {});
  }

  // Sends what is queued before the process may end, for a bounded time: the
  // final line follows at once, however stuck the bus is. A flush given up
  // means a socket that no longer takes anything, so later ones are not
  // waited for and the whole end of a run waits kFlushBound at most.
  void flushBriefly() {
    if (flushGivenUp_) return;
    flushGivenUp_ = !bluez::flushWithin(connection_, kFlushBound);
  }

  // Undoes a registration that bluetoothd accepted after we had given it up.
  void unregisterLate(const char* interface, const char* method, const std::string& path) {
    if (owner_.empty() || adapter_.empty()) return;
    unregister(interface, method, path);
  }

  // --- Connection, state and the watch on bluetoothd ---

  void connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      g_error_free(error);
      deliverLater([this] { setState(ManagerState::unsupported); });
      return;
    }
    // A private connection: the shared one would end the process when the bus goes away.
    struct Connecting {
      std::weak_ptr<char> alive;
      BluezPeripheralManager* manager;
    };
    g_dbus_connection_new_for_address(
        address, kBusConnectionFlags, nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Connecting> connecting(static_cast<Connecting*>(data));
          GError* failure = nullptr;
          GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &failure);
          if (!connecting->alive.lock()) {
            if (connection != nullptr) g_object_unref(connection);
          } else {
            connecting->manager->connected(connection, failure);
          }
          if (failure != nullptr) g_error_free(failure);
        },
        new Connecting{alive_, this});
    g_free(address);
  }

  // Takes `connection` (null on failure).
  void connected(GDBusConnection* connection, const GError* failure) {
    if (connection == nullptr) {
      setState(refusedByBus(failure) ? ManagerState::unauthorized : ManagerState::unsupported);
      return;
    }
    connection_ = connection;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    watch();
    probe();
  }

  void watch() {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kBusName, kBusName, "NameOwnerChanged", "/org/freedesktop/DBus", kBluezName,
        G_DBUS_SIGNAL_FLAGS_NONE, &BluezPeripheralManager::onNameOwnerChanged, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kBluezName, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        kAdapterInterface, G_DBUS_SIGNAL_FLAGS_NONE, &BluezPeripheralManager::onPropertiesChanged,
        this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kBluezName, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &BluezPeripheralManager::onInterfacesRemoved, this,
        nullptr));
    g_signal_connect(connection_, "closed", G_CALLBACK(&BluezPeripheralManager::onClosed), this);
  }

  // Finds bluetoothd and its first LE adapter; the answer becomes the state.
  void probe() {
    callAsync(connection_, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
              g_variant_new("(s)", kBluezName), G_VARIANT_TYPE("(s)"), kQueryTimeoutMs,
              guarded([this](GVariant* reply, const GError* error) {
                if (error != nullptr) {
                  owner_.clear();
                  setState(ManagerState::unsupported);
                  return;
                }
                const gchar* owner = nullptr;
                g_variant_get(reply, "(&s)", &owner);
                owner_ = owner;
                readAdapters();
              }));
  }

  void readAdapters() {
    callAsync(connection_, kBluezName, "/", "org.freedesktop.DBus.ObjectManager",
              "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), kQueryTimeoutMs,
              guarded([this](GVariant* reply, const GError* error) {
                if (error != nullptr) {
                  setState(remoteErrorName(error) == kAccessDenied ? ManagerState::unauthorized
                                                                   : ManagerState::unsupported);
                  return;
                }
                chooseAdapter(reply);
              }));
  }

  void chooseAdapter(GVariant* reply) {
    GVariant* objects = g_variant_get_child_value(reply, 0);
    std::map<std::string, bool> adapters;  // path -> Powered, in path order
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant* adapter = g_variant_lookup_value(interfaces, kAdapterInterface, nullptr);
      GVariant* gatt = g_variant_lookup_value(interfaces, kGattManagerInterface, nullptr);
      GVariant* advertising =
          g_variant_lookup_value(interfaces, kAdvertisingManagerInterface, nullptr);
      if (adapter != nullptr && gatt != nullptr && advertising != nullptr) {
        gboolean powered = FALSE;
        g_variant_lookup(adapter, "Powered", "b", &powered);
        adapters[path] = powered;
      }
      for (GVariant* v : {adapter, gatt, advertising}) {
        if (v != nullptr) g_variant_unref(v);
      }
      g_variant_unref(interfaces);
    }
    g_variant_unref(objects);
    if (adapters.empty()) {
      adapter_.clear();
      setState(ManagerState::unsupported);
      return;
    }
    adapter_ = adapters.begin()->first;
    setState(bluez::stateForPowered(adapters.begin()->second));
  }

  void setState(ManagerState state) {
    if (reported_ && state == state_) return;
    reported_ = true;
    state_ = state;
    delegate_.peripheralManagerDidUpdateState(*this);
  }

  bool fromBluez(const gchar* sender) const {
    return sender != nullptr && !owner_.empty() && owner_ == sender;
  }

  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<BluezPeripheralManager*>(data);
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (!self->owner_.empty() && self->owner_ != newOwner) {
      // bluetoothd went away, or another took its name straight over: every
      // registration the one we knew held is gone with it.
      auto alive = std::weak_ptr<char>(self->alive_);
      self->lostBluetoothd();
      if (!alive.lock()) return;
    }
    if (newOwner[0] == '\0') return;
    self->owner_ = newOwner;
    self->readAdapters();
  }

  static void onPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar*, const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<BluezPeripheralManager*>(data);
    if (!self->fromBluez(sender) || self->adapter_ != path) return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    GVariant* invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
    gboolean powered = FALSE;
    if (g_variant_lookup(changed, "Powered", "b", &powered)) {
      self->setState(bluez::stateForPowered(powered));
    }
    g_variant_unref(changed);
    g_variant_unref(invalidated);
  }

  static void onInterfacesRemoved(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<BluezPeripheralManager*>(data);
    if (!self->fromBluez(sender)) return;
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    g_variant_get(parameters, "(&o@as)", &path, &interfaces);
    bool adapterGone = false;
    if (self->adapter_ == path) {
      GVariantIter iter;
      g_variant_iter_init(&iter, interfaces);
      const gchar* interface = nullptr;
      while (g_variant_iter_next(&iter, "&s", &interface)) {
        if (g_strcmp0(interface, kAdapterInterface) == 0) adapterGone = true;
      }
    }
    g_variant_unref(interfaces);
    if (!adapterGone) return;
    self->adapter_.clear();
    self->forgetRegistrations();
    self->setState(ManagerState::unsupported);
  }

  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<BluezPeripheralManager*>(data)->lostBluetoothd();
  }

  // The bluetoothd we knew is out of reach; the delegate may destroy this
  // manager from the state update.
  void lostBluetoothd() {
    owner_.clear();
    adapter_.clear();
    forgetRegistrations();
    setState(ManagerState::resetting);
  }

  // bluetoothd no longer holds anything of ours; keep serving nothing.
  void forgetRegistrations() {
    applicationRegistered_ = false;
    advertisingRegistered_ = false;
    ++applicationGeneration_;
    ++advertisingGeneration_;
    unexportAdvertisement();
    unexportApplication();
  }

  // --- The exported object tree ---

  std::string servicePath() const { return root_ + "/service0"; }
  std::string characteristicPath(std::size_t index) const {
    return servicePath() + "/char" + std::to_string(index);
  }
  std::string advertisementPath() const { return root_ + "/advertisement0"; }
  bool applicationExported() const { return !applicationIds_.empty(); }

  guint registerObject(const std::string& path, const char* interface) {
    static const GDBusInterfaceVTable vtable = {
        &BluezPeripheralManager::onMethodCall, &BluezPeripheralManager::onGetProperty, nullptr, {}};
    GError* error = nullptr;
    guint id = g_dbus_connection_register_object(
        connection_, path.c_str(), interfaceInfo(interface), &vtable, this, nullptr, &error);
    if (id == 0) {
      g_warning("cannot export %s: %s", path.c_str(), error->message);
      g_error_free(error);
    }
    return id;
  }

  void exportApplication() {
    applicationIds_.push_back(registerObject(root_, "org.freedesktop.DBus.ObjectManager"));
    applicationIds_.push_back(registerObject(servicePath(), "org.bluez.GattService1"));
    for (std::size_t i = 0; i < service_.characteristics.size(); ++i) {
      applicationIds_.push_back(
          registerObject(characteristicPath(i), "org.bluez.GattCharacteristic1"));
    }
  }

  void unexportApplication() {
    for (guint id : applicationIds_) {
      if (id != 0) g_dbus_connection_unregister_object(connection_, id);
    }
    applicationIds_.clear();
  }

  void unexportAdvertisement() {
    if (advertisementId_ != 0) g_dbus_connection_unregister_object(connection_, advertisementId_);
    advertisementId_ = 0;
    advertisingRegistered_ = false;
  }

  std::optional<std::size_t> characteristicIndex(const gchar* path) const {
    for (std::size_t i = 0; i < service_.characteristics.size(); ++i) {
      if (characteristicPath(i) == path) return i;
    }
    return std::nullopt;
  }

  GVariant* serviceProperty(const std::string& name) const {
    if (name == "UUID") return g_variant_new_string(bluez::bluezUuidText(service_.type).c_str());
    if (name == "Primary") return g_variant_new_boolean(service_.primary);
    return nullptr;
  }

  GVariant* characteristicProperty(std::size_t index, const std::string& name) const {
    const auto& characteristic = service_.characteristics[index];
    if (name == "UUID") {
      return g_variant_new_string(bluez::bluezUuidText(characteristic.type).c_str());
    }
    if (name == "Service") return g_variant_new_object_path(servicePath().c_str());
    if (name == "Flags") return stringsVariant(bluez::characteristicFlags(characteristic));
    return nullptr;
  }

  GVariant* advertisementProperty(const std::string& name) const {
    if (name == "Type") return g_variant_new_string("peripheral");
    if (name == "ServiceUUIDs") {
      std::vector<std::string> uuids;
      for (const auto& uuid : advertisement_.serviceUuids) {
        uuids.push_back(bluez::bluezUuidText(uuid));
      }
      return stringsVariant(uuids);
    }
    // The name goes only here: also asking for "local-name" in Includes fails.
    if (name == "LocalName") return g_variant_new_string(advertisement_.localName.c_str());
    return nullptr;
  }

  GVariant* interfaceProperties(const char* interface, const std::vector<const char*>& names,
                                const std::function<GVariant*(const std::string&)>& get) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : names) g_variant_builder_add(&builder, "{sv}", name, get(name));
    return g_variant_new("{s@a{sv}}", interface, g_variant_builder_end(&builder));
  }

  GVariant* managedObjects() const {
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
              interfaceProperties("org.bluez.GattService1", {"UUID", "Primary"},
                                  [this](const std::string& n) { return serviceProperty(n); }));
    for (std::size_t i = 0; i < service_.characteristics.size(); ++i) {
      addObject(characteristicPath(i),
                interfaceProperties(
                    "org.bluez.GattCharacteristic1", {"UUID", "Service", "Flags"},
                    [this, i](const std::string& n) { return characteristicProperty(i, n); }));
    }
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error,
                                 gpointer data) {
    auto* self = static_cast<BluezPeripheralManager*>(data);
    GVariant* value = nullptr;
    if (g_strcmp0(interface, "org.bluez.GattService1") == 0) {
      value = self->serviceProperty(property);
    } else if (g_strcmp0(interface, "org.bluez.GattCharacteristic1") == 0) {
      if (auto index = self->characteristicIndex(path)) {
        value = self->characteristicProperty(*index, property);
      }
    } else if (g_strcmp0(interface, "org.bluez.LEAdvertisement1") == 0) {
      value = self->advertisementProperty(property);
    }
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    }
    return value;
  }

  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BluezPeripheralManager*>(data);
    if (g_strcmp0(method, "GetManagedObjects") == 0) {
      g_dbus_method_invocation_return_value(invocation, self->managedObjects());
      return;
    }
    // Only bluetoothd speaks for centrals; anyone else on the bus could pose as a phone.
    if (!self->fromBluez(sender)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                 "Only bluetoothd may call this object");
      return;
    }
    if (g_strcmp0(interface, "org.bluez.LEAdvertisement1") == 0) {
      // Release: bluetoothd dropped the advertisement by itself.
      self->advertisingRegistered_ = false;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    auto index = self->characteristicIndex(path);
    if (!index) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                 "No such characteristic");
      return;
    }
    bool isRead = g_strcmp0(method, "ReadValue") == 0;
    GVariant* options = nullptr;
    AttRequest request;
    if (isRead) {
      g_variant_get(parameters, "(@a{sv})", &options);
    } else {
      GVariant* value = nullptr;
      g_variant_get(parameters, "(@ay@a{sv})", &value, &options);
      request.value = bytesOf(value);
      g_variant_unref(value);
    }
    request.id = ++self->lastRequestId_;
    request.characteristic = self->service_.characteristics[*index].type;
    const gchar* device = nullptr;
    if (!g_variant_lookup(options, "device", "&o", &device)) device = "";
    request.central = self->centralFor(device);
    GVariant* offset = g_variant_lookup_value(options, "offset", nullptr);
    request.offset = integerOption(offset).value_or(0);
    if (offset != nullptr) g_variant_unref(offset);
    g_variant_unref(options);

    auto alive = std::weak_ptr<char>(self->alive_);
    self->pending_[request.id] = Pending{invocation, isRead};
    if (isRead) {
      self->delegate_.didReceiveReadRequest(*self, request);
    } else {
      std::vector<AttRequest> batch{request};
      self->delegate_.didReceiveWriteRequests(*self, batch);
    }
    if (!alive.lock()) return;
    // The central must not wait for an answer that will never come.
    auto it = self->pending_.find(request.id);
    if (it != self->pending_.end()) {
      g_dbus_method_invocation_return_dbus_error(it->second.invocation, "org.bluez.Error.Failed",
                                                 "The request was not answered");
      self->pending_.erase(it);
    }
  }

  // One identifier per remote device for the whole run, unrelated to its address.
  Uuid centralFor(const std::string& device) {
    auto it = centrals_.find(device);
    if (it != centrals_.end()) return it->second;
    gchar* text = g_uuid_string_random();
    Uuid central = Uuid::fromString(text).value_or(Uuid());
    g_free(text);
    centrals_.emplace(device, central);
    return central;
  }

  Application& application_;
  PeripheralManagerDelegate& delegate_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  GDBusConnection* connection_ = nullptr;
  bool flushGivenUp_ = false;
  std::vector<guint> subscriptions_;
  ManagerState state_ = ManagerState::unknown;
  bool reported_ = false;
  std::string owner_;    // unique bus name of bluetoothd, empty while it is absent
  std::string adapter_;  // object path of the adapter in use, empty when none
  std::string root_;

  ServiceDescription service_;
  std::vector<guint> applicationIds_;
  bool applicationRegistered_ = false;
  unsigned applicationGeneration_ = 0;

  AdvertisementData advertisement_;
  guint advertisementId_ = 0;
  bool advertisingRegistered_ = false;
  unsigned advertisingGeneration_ = 0;

  std::uint64_t lastRequestId_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::string, Uuid> centrals_;
};

// Whether the system bus lets this process talk to bluetoothd. Only a refusal
// by the bus counts as denied; a missing bus or bluetoothd is "allowed", since
// nothing refused us: the registration then reports Bluetooth as unavailable.
// So is a bus that does not answer in time.
//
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
  g_source_set_callback(
      alarm, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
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

class BluezBluetooth : public BluetoothSystem {
 public:
  explicit BluezBluetooth(Application& application) : application_(application) {}

  Authorization authorization() override { return probeAuthorization(); }

  std::unique_ptr<PeripheralManager> makePeripheralManager(
      PeripheralManagerDelegate& delegate) override {
    return std::make_unique<BluezPeripheralManager>(application_, delegate);
  }

 private:
  Application& application_;
};

}  // namespace

std::unique_ptr<BluetoothSystem> makeBluezBluetoothSystem(Application& application) {
  return std::make_unique<BluezBluetooth>(application);
}

}  // namespace vesk::bluetooth
