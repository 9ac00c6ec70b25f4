// Following bluetoothd: the private bus connection, the owner of `org.bluez`,
// the adapter in use and its power. What it sees becomes the manager's state.
//
// The adapter in use is the first LE adapter (one that offers GattManager1 and
// LEAdvertisingManager1) in adapter order (hci2 before hci10: see
// AdapterPathOrder) that is powered on; with none powered, the first LE
// adapter, which makes the state "powered off". A machine with a switched-off
// built-in adapter and a USB one that is on uses the USB one. The
// choice is open for a short while after each new bluetoothd is found: an
// adapter that appears or powers on then (bluetoothd that has just started
// adds its adapters and powers them on a little after taking its name) is
// taken. Once the first state is reported the choice stays: the service and
// the advertisement are registered with that adapter, so another adapter
// appearing or powering on later changes nothing.
//
// bluetoothd stopping normally (SIGTERM: a package upgrade, a restart of the
// service) powers its adapters off, drops the interfaces of its manager object
// `/org/bluez` (which it does at no other time), releases advertisements,
// removes the adapters and only then leaves the bus, which can take more than
// a second on a busy machine. So a power-off or a removal is reported only
// after a short grace; the manager interfaces going within it mark a stop,
// which is reported as a restart once bluetoothd has left (or, should it
// linger, after a bound). Power that comes back within the grace is no loss
// at all.
//
// Main thread only. Every listener call comes from a GLib callback or the
// main queue, never from inside a call of the watch's own methods.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUETOOTHD_WATCH_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUETOOTHD_WATCH_H_

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/bluez/bluez_dbus.h"
#include "platform/bluez/bluez_mapping.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth::bluez {

class BluetoothdWatch {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;

    // bluetoothd holds nothing of ours any more: it left the bus, another
    // took its name over, or the adapter went away. A state update follows.
    // Must not destroy the watch.
    virtual void bluetoothdDroppedRegistrations() = 0;

    // state() changed (or was found for the first time). May destroy the watch.
    virtual void bluetoothdStateChanged() = 0;
  };

  // Starts connecting at once; the first state follows on the main queue or
  // from the connection's callbacks. `application` and `listener` must
  // outlive the watch.
  BluetoothdWatch(Application& application, Listener& listener);
  ~BluetoothdWatch();

  BluetoothdWatch(const BluetoothdWatch&) = delete;
  BluetoothdWatch& operator=(const BluetoothdWatch&) = delete;

  ManagerState state() const { return state_; }

  // Null until connected, and when the connection failed.
  GDBusConnection* connection() const { return connection_; }

  // Object path of the adapter in use; empty when there is none.
  const std::string& adapter() const { return adapter_; }

  // Whether bluetoothd and an adapter are there to register with.
  bool reachable() const { return connection_ != nullptr && !adapter_.empty(); }

  // Whether bluetoothd (the owner of `org.bluez` we know) is on the bus.
  bool present() const { return !owner_.empty(); }

  // Whether `sender` is bluetoothd: only it speaks for centrals.
  bool isBluetoothd(const gchar* sender) const;

  // Asks bluetoothd's adapter to drop the registration of `path`. Nobody waits
  // for the answer: whatever it is, this process keeps nothing of it.
  void unregister(const char* interface, const char* method, const std::string& path);

  // Sends what is queued before the process may end, for a bounded time: the
  // final line follows at once, however stuck the bus is. A flush given up
  // means a socket that no longer takes anything, so later ones are not
  // waited for and the whole end of a run waits a bounded time at most.
  void flushBriefly();

 private:
  void connect();
  void connected(GDBusConnection* connection, const GError* failure);
  void subscribe();
  void probe();
  void readAdapters();
  void beginChoice();
  void chooseAdapter(GVariant* reply);
  void decideAdapter();
  void setState(ManagerState state);
  void lostBluetoothd();
  void reportAfterGrace(ManagerState state);
  void cancelPendingLoss() { ++lossGeneration_; }
  void bluetoothdStopping();

  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data);
  static void onPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar*, const gchar*, GVariant* parameters, gpointer data);
  static void onInterfacesRemoved(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data);
  static void onInterfacesAdded(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant*, gpointer data);
  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data);

  Application& application_;
  Listener& listener_;
  Lifetime lifetime_;
  GDBusConnection* connection_ = nullptr;
  bool flushGivenUp_ = false;
  std::vector<guint> subscriptions_;
  ManagerState state_ = ManagerState::unknown;
  bool reported_ = false;
  std::string owner_;    // unique bus name of bluetoothd, empty while it is absent
  std::string adapter_;  // object path of the adapter in use, empty when none
  // While the choice of adapter is open: the LE adapters last read (path ->
  // powered, hci2 before hci10); choiceGeneration_ moves when a choice begins or ends.
  bool choosing_ = false;
  bool choiceAnswered_ = false;  // bluetoothd has listed its adapters at least once
  bool choiceExpired_ = false;   // kChoiceSeconds have passed
  std::map<std::string, bool, AdapterPathOrder> candidates_;
  unsigned choiceGeneration_ = 0;
  unsigned lossGeneration_ = 0;  // a pending loss report runs only while this is unchanged
  bool stopping_ = false;        // the bluetoothd we know has begun to stop
};

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUETOOTHD_WATCH_H_
