// The LE advertisement: an LEAdvertisement1 object that bluetoothd reads, its
// registration with LEAdvertisingManager1 (registration.h), and the calls bluetoothd makes on
// it afterwards (GetManagedObjects, setting TxPower, Release).
//
// The advertisement asks for the LE General Discoverable flag itself, so a
// phone listing nearby devices finds the Mac without the adapter being made
// discoverable; the service UUID stays in the advertising data and the name
// goes into the scan response.
//
// Main thread only. Belongs to one manager, which outlives it along with the
// watch and the delegate.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_LE_ADVERTISEMENT_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_LE_ADVERTISEMENT_H_

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/bluez_dbus.h"
#include "platform/bluez/registration.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth::bluez {

class LeAdvertisement {
 public:
  // The object is `path`. `manager` is what the delegate's callbacks name.
  LeAdvertisement(Application& application, BluetoothdWatch& bluetoothd, PeripheralManager& manager,
                  PeripheralManagerDelegate& delegate, std::string path);

  LeAdvertisement(const LeAdvertisement&) = delete;
  LeAdvertisement& operator=(const LeAdvertisement&) = delete;

  // Exports and registers `advertisement`; didStartAdvertising follows.
  void start(const AdvertisementData& advertisement);

  // Unregisters and unexports the advertisement, if there is one.
  void stop();

  // bluetoothd no longer holds the advertisement; stop serving it.
  void forget();

 private:
  bool exported() const { return !objectIds_.empty(); }
  void unexport();
  GVariant* property(const std::string& name) const;

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError** error, gpointer data);
  static gboolean onSetProperty(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* property, GVariant* value, GError** error,
                                gpointer data);
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                           const gchar* interface, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer data);

  Application& application_;
  BluetoothdWatch& bluetoothd_;
  PeripheralManager& manager_;
  PeripheralManagerDelegate& delegate_;
  const std::string path_;
  Lifetime lifetime_;
  Registration registration_;

  AdvertisementData advertisement_;
  std::string localName_;                // what fits the scan response
  std::optional<std::int16_t> txPower_;  // what bluetoothd says it got, once it has
  std::vector<guint> objectIds_;
};

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_LE_ADVERTISEMENT_H_
