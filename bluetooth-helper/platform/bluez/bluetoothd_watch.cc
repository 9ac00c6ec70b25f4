#include "platform/bluez/bluetoothd_watch.h"

#include <chrono>
#include <memory>

#include "platform/bluez/bluez_mapping.h"
#include "platform/bluez/bounded_flush.h"

namespace vesk::bluetooth::bluez {
namespace {

// How long the end of a registration waits for its unregistrations to reach
// the bus before it writes its final line and ends.
constexpr std::chrono::milliseconds kFlushBound{500};

// How long a power-off or an adapter removal waits for bluetoothd to leave
// the bus before it is reported as what it is. bluetoothd leaves right after
// powering off when it stops; a real power-off must still be reported
// promptly (within half a second).
constexpr double kLossGraceSeconds = 0.3;

// How long the choice of adapter stays open for one that appears or powers on,
// from the first look at a bluetoothd that offers no powered LE adapter.
// bluetoothd powers its adapters on within a fraction of a second of
// starting; a machine with Bluetooth switched off is told so this much later.
constexpr double kChoiceSeconds = 0.5;

// How long a stopping bluetoothd may take to leave the bus before the stop is
// reported anyway. Seen: up to 1.2 s on a loaded machine.
constexpr double kStopBoundSeconds = 3.0;

// The manager object's interfaces, which bluetoothd drops only when it stops.
constexpr const char* kManagerPath = "/org/bluez";
constexpr const char* kStopSigns[] = {"org.bluez.AgentManager1", "org.bluez.ProfileManager1"};

}  // namespace

BluetoothdWatch::BluetoothdWatch(Application& application, Listener& listener)
    : application_(application), listener_(listener) {
  connect();
}

BluetoothdWatch::~BluetoothdWatch() {
  if (connection_ == nullptr) return;
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
  g_signal_handlers_disconnect_by_data(connection_, this);
  flushBriefly();
  skipAtExit(connection_);
  g_object_unref(connection_);
}

bool BluetoothdWatch::isBluetoothd(const gchar* sender) const {
  return sender != nullptr && !owner_.empty() && owner_ == sender;
}

void BluetoothdWatch::unregister(const char* interface, const char* method,
                                 const std::string& path) {
  callAsync(connection_, kBluezName, adapter_, interface, method,
            g_variant_new("(o)", path.c_str()), nullptr, kQueryTimeoutMs,
            [](GVariant*, const GError*) {});
}

void BluetoothdWatch::flushBriefly() {
  if (flushGivenUp_ || connection_ == nullptr) return;
  flushGivenUp_ = !flushWithin(connection_, kFlushBound);
  // A socket that took nothing for so long will not take it at the end either.
  if (flushGivenUp_) skipAtExit(connection_);
}

void BluetoothdWatch::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_error_free(error);
    application_.async(lifetime_.guarded([this] { setState(ManagerState::unsupported); }));
    return;
  }
  // A private connection: the shared one would end the process when the bus goes away.
  struct Connecting {
    std::weak_ptr<char> alive;
    BluetoothdWatch* watch;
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
          connecting->watch->connected(connection, failure);
        }
        if (failure != nullptr) g_error_free(failure);
      },
      new Connecting{lifetime_.watch(), this});
  g_free(address);
}

// Takes `connection` (null on failure).
void BluetoothdWatch::connected(GDBusConnection* connection, const GError* failure) {
  if (connection == nullptr) {
    setState(refusedByBus(failure) ? ManagerState::unauthorized : ManagerState::unsupported);
    return;
  }
  connection_ = connection;
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // Whatever is answered on it until the end must leave before the process does.
  flushAtExit(connection_);
  subscribe();
  probe();
}

void BluetoothdWatch::subscribe() {
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kBusName, kBusName, "NameOwnerChanged", "/org/freedesktop/DBus", kBluezName,
      G_DBUS_SIGNAL_FLAGS_NONE, &BluetoothdWatch::onNameOwnerChanged, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kBluezName, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
      kAdapterInterface, G_DBUS_SIGNAL_FLAGS_NONE, &BluetoothdWatch::onPropertiesChanged, this,
      nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kBluezName, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &BluetoothdWatch::onInterfacesRemoved, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kBluezName, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &BluetoothdWatch::onInterfacesAdded, this, nullptr));
  g_signal_connect(connection_, "closed", G_CALLBACK(&BluetoothdWatch::onClosed), this);
}

// Finds bluetoothd and the LE adapter to use; the answer becomes the state.
void BluetoothdWatch::probe() {
  callAsync(connection_, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
            g_variant_new("(s)", kBluezName), G_VARIANT_TYPE("(s)"), kQueryTimeoutMs,
            lifetime_.guarded([this](GVariant* reply, const GError* error) {
              if (error != nullptr) {
                owner_.clear();
                setState(ManagerState::unsupported);
                return;
              }
              const gchar* owner = nullptr;
              g_variant_get(reply, "(&s)", &owner);
              owner_ = owner;
              beginChoice();
              readAdapters();
            }));
}

void BluetoothdWatch::readAdapters() {
  callAsync(connection_, kBluezName, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
            nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), kQueryTimeoutMs,
            lifetime_.guarded([this](GVariant* reply, const GError* error) {
              if (!choosing_) return;  // decided meanwhile: a late answer changes nothing
              if (error != nullptr) {
                choosing_ = false;
                ++choiceGeneration_;
                setState(remoteErrorName(error) == kAccessDenied ? ManagerState::unauthorized
                                                                 : ManagerState::unsupported);
                return;
              }
              chooseAdapter(reply);
            }));
}

// Opens the choice of adapter for the bluetoothd just found; once
// kChoiceSeconds have passed it is decided with what was last read (or with
// the first answer, should bluetoothd be slower than that).
void BluetoothdWatch::beginChoice() {
  choosing_ = true;
  choiceAnswered_ = false;
  choiceExpired_ = false;
  candidates_.clear();
  const unsigned generation = ++choiceGeneration_;
  application_.asyncAfter(kChoiceSeconds, lifetime_.guarded([this, generation] {
    if (generation != choiceGeneration_ || !choosing_) return;
    choiceExpired_ = true;
    if (choiceAnswered_) decideAdapter();
  }));
}

void BluetoothdWatch::chooseAdapter(GVariant* reply) {
  GVariant* objects = g_variant_get_child_value(reply, 0);
  candidates_.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, objects);
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  bool anyPowered = false;
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    GVariant* adapter = g_variant_lookup_value(interfaces, kAdapterInterface, nullptr);
    GVariant* gatt = g_variant_lookup_value(interfaces, kGattManagerInterface, nullptr);
    GVariant* advertising =
        g_variant_lookup_value(interfaces, kAdvertisingManagerInterface, nullptr);
    if (adapter != nullptr && gatt != nullptr && advertising != nullptr) {
      gboolean powered = FALSE;
      g_variant_lookup(adapter, "Powered", "b", &powered);
      candidates_[path] = powered;
      anyPowered = anyPowered || powered;
    }
    for (GVariant* v : {adapter, gatt, advertising}) {
      if (v != nullptr) g_variant_unref(v);
    }
    g_variant_unref(interfaces);
  }
  g_variant_unref(objects);
  choiceAnswered_ = true;
  // Nothing better can come of waiting once a powered adapter is there.
  if (anyPowered || choiceExpired_) decideAdapter();
}

// The first powered LE adapter, else the first LE adapter (powered off), else none.
void BluetoothdWatch::decideAdapter() {
  choosing_ = false;
  ++choiceGeneration_;
  if (candidates_.empty()) {
    adapter_.clear();
    setState(ManagerState::unsupported);
    return;
  }
  auto chosen = candidates_.begin();
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    if (it->second) {
      chosen = it;
      break;
    }
  }
  adapter_ = chosen->first;
  const bool powered = chosen->second;
  candidates_.clear();
  setState(stateForPowered(powered));
}

// Reports `state` once the grace has passed, unless bluetoothd left the bus or
// the power came back meanwhile. A later loss replaces an earlier pending one.
void BluetoothdWatch::reportAfterGrace(ManagerState state) {
  const unsigned generation = ++lossGeneration_;
  application_.asyncAfter(kLossGraceSeconds, lifetime_.guarded([this, generation, state] {
    if (generation == lossGeneration_) setState(state);
  }));
}

void BluetoothdWatch::setState(ManagerState state) {
  if (reported_ && state == state_) return;
  reported_ = true;
  state_ = state;
  listener_.bluetoothdStateChanged();
}

void BluetoothdWatch::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<BluetoothdWatch*>(data);
  const gchar* name = nullptr;
  const gchar* oldOwner = nullptr;
  const gchar* newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (!self->owner_.empty() && self->owner_ != newOwner) {
    // bluetoothd went away, or another took its name straight over: every
    // registration the one we knew held is gone with it.
    auto alive = self->lifetime_.watch();
    self->lostBluetoothd();
    if (!alive.lock()) return;
  }
  if (newOwner[0] == '\0') return;
  self->owner_ = newOwner;
  self->stopping_ = false;
  self->beginChoice();
  self->readAdapters();
}

void BluetoothdWatch::onPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar* path,
                                          const gchar*, const gchar*, GVariant* parameters,
                                          gpointer data) {
  auto* self = static_cast<BluetoothdWatch*>(data);
  if (!self->isBluetoothd(sender)) return;
  if (self->choosing_) {
    // Any adapter's power may change the choice: read them all again.
    self->readAdapters();
    return;
  }
  if (self->adapter_ != path) return;
  const gchar* interface = nullptr;
  GVariant* changed = nullptr;
  GVariant* invalidated = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
  gboolean powered = FALSE;
  const bool poweredChanged = g_variant_lookup(changed, "Powered", "b", &powered);
  g_variant_unref(changed);
  g_variant_unref(invalidated);
  if (!poweredChanged || self->stopping_) return;
  if (powered) {
    self->cancelPendingLoss();
    self->setState(ManagerState::poweredOn);
  } else {
    self->reportAfterGrace(ManagerState::poweredOff);
  }
}

void BluetoothdWatch::onInterfacesRemoved(GDBusConnection*, const gchar* sender, const gchar*,
                                          const gchar*, const gchar*, GVariant* parameters,
                                          gpointer data) {
  auto* self = static_cast<BluetoothdWatch*>(data);
  if (!self->isBluetoothd(sender)) return;
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_get(parameters, "(&o@as)", &path, &interfaces);
  bool adapterGone = false;
  bool stopSign = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, interfaces);
  const gchar* interface = nullptr;
  while (g_variant_iter_next(&iter, "&s", &interface)) {
    if (self->adapter_ == path && g_strcmp0(interface, kAdapterInterface) == 0) adapterGone = true;
    for (const char* sign : kStopSigns) {
      if (g_strcmp0(path, kManagerPath) == 0 && g_strcmp0(interface, sign) == 0) stopSign = true;
    }
  }
  g_variant_unref(interfaces);
  if (stopSign && !self->stopping_) self->bluetoothdStopping();
  if (self->choosing_) self->readAdapters();
  if (!adapterGone) return;
  self->adapter_.clear();
  self->listener_.bluetoothdDroppedRegistrations();
  if (!self->stopping_) self->reportAfterGrace(ManagerState::unsupported);
}

// What bluetoothd holds of ours stays until it releases it or leaves: the
// objects keep answering its last calls (Release), and the restart is
// reported when its name leaves the bus, or after the bound should it linger.
void BluetoothdWatch::bluetoothdStopping() {
  stopping_ = true;
  const unsigned generation = ++lossGeneration_;
  application_.asyncAfter(kStopBoundSeconds, lifetime_.guarded([this, generation] {
    if (generation == lossGeneration_) lostBluetoothd();
  }));
}

void BluetoothdWatch::onInterfacesAdded(GDBusConnection*, const gchar* sender, const gchar*,
                                        const gchar*, const gchar*, GVariant*, gpointer data) {
  auto* self = static_cast<BluetoothdWatch*>(data);
  // An adapter (or one of its managers) appearing may change an open choice.
  if (self->isBluetoothd(sender) && self->choosing_) self->readAdapters();
}

void BluetoothdWatch::onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<BluetoothdWatch*>(data)->lostBluetoothd();
}

// The bluetoothd we knew is out of reach; the listener may destroy this
// watch from the state update.
void BluetoothdWatch::lostBluetoothd() {
  cancelPendingLoss();
  choosing_ = false;
  ++choiceGeneration_;
  owner_.clear();
  adapter_.clear();
  listener_.bluetoothdDroppedRegistrations();
  setState(ManagerState::resetting);
}

}  // namespace vesk::bluetooth::bluez
