// The GATT application: the object tree that bluetoothd reads back (an object
// manager at the root, the service and its characteristics below it), its
// registration with GattManager1 (registration.h), and the ReadValue/WriteValue calls through
// which bluetoothd forwards the centrals' requests to the delegate.
//
// Main thread only. Belongs to one manager, which outlives it along with the
// watch and the delegate.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_GATT_APPLICATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_GATT_APPLICATION_H_

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/bluez_dbus.h"
#include "platform/bluez/registration.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth::bluez {

class GattApplication {
 public:
  // Objects go below `root`. `manager` is what the delegate's callbacks name.
  GattApplication(Application& application, BluetoothdWatch& bluetoothd, PeripheralManager& manager,
                  PeripheralManagerDelegate& delegate, std::string root);
  // Answers every request still waiting with an error.
  ~GattApplication();

  GattApplication(const GattApplication&) = delete;
  GattApplication& operator=(const GattApplication&) = delete;

  // Exports `service` and registers it; didAddService follows.
  void publish(const ServiceDescription& service);

  // Unregisters and unexports the service, if there is one.
  void remove();

  // bluetoothd no longer holds the application; stop serving it.
  void forget();

  // Answers a request delivered to the delegate (see PeripheralManager::respond).
  void respond(const AttRequest& request, AttResult result);

 private:
  struct Pending {
    GDBusMethodInvocation* invocation;
    bool isRead;
  };

  std::string servicePath() const { return root_ + "/service0"; }
  std::string characteristicPath(std::size_t index) const {
    return servicePath() + "/char" + std::to_string(index);
  }
  bool exported() const { return !objectIds_.empty(); }

  void exportObjects();
  void unexportObjects();
  std::optional<std::size_t> characteristicIndex(const gchar* path) const;
  GVariant* serviceProperty(const std::string& name) const;
  GVariant* characteristicProperty(std::size_t index, const std::string& name) const;
  GVariant* managedObjects() const;
  void handleRequest(const gchar* path, const gchar* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation);
  Uuid centralFor(const std::string& device);

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error,
                                 gpointer data);
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);

  Application& application_;
  BluetoothdWatch& bluetoothd_;
  PeripheralManager& manager_;
  PeripheralManagerDelegate& delegate_;
  const std::string root_;
  Lifetime lifetime_;
  Registration registration_;

  ServiceDescription service_;
  std::vector<guint> objectIds_;

  std::uint64_t lastRequestId_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::string, Uuid> centrals_;
};

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_GATT_APPLICATION_H_
