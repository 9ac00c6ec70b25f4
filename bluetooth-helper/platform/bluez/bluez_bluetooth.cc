#include "platform/bluez/bluez_bluetooth.h"

#include <memory>
#include <string>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/bluez_authorization.h"
#include "platform/bluez/gatt_application.h"
#include "platform/bluez/le_advertisement.h"

// The manager talks to bluetoothd with asynchronous calls only: BlueZ calls
// back into our object tree (GetManagedObjects, property reads) before it
// answers RegisterApplication and RegisterAdvertisement, so a blocking call on
// the main thread would deadlock. Every GLib callback runs on the default main
// context, which the application's loop serves: that is the main thread.
//
// The manager is three parts over one bus connection: the watch on bluetoothd
// (whose findings are the state), the GATT application and the advertisement.
namespace vesk::bluetooth {
namespace {

class BluezPeripheralManager : public PeripheralManager, bluez::BluetoothdWatch::Listener {
 public:
  BluezPeripheralManager(Application& application, PeripheralManagerDelegate& delegate)
      : delegate_(delegate),
        root_(nextRoot()),
        watch_(application, *this),
        application_(application, watch_, *this, delegate, root_),
        advertisement_(application, watch_, *this, delegate, root_ + "/advertisement0") {}

  ~BluezPeripheralManager() override {
    stopAdvertising();
    removeAllServices();
  }

  ManagerState state() const override { return watch_.state(); }
  void addService(const ServiceDescription& service) override { application_.publish(service); }
  void startAdvertising(const AdvertisementData& advertisement) override {
    advertisement_.start(advertisement);
  }
  void stopAdvertising() override { advertisement_.stop(); }
  void removeAllServices() override { application_.remove(); }
  void respond(const AttRequest& request, AttResult result) override {
    application_.respond(request, result);
  }

 private:
  static std::string nextRoot() {
    static unsigned serial = 0;
    return "/io/vesk/bluetooth/peripheral" + std::to_string(serial++);
  }

  void bluetoothdDroppedRegistrations() override {
    advertisement_.forget();
    application_.forget();
  }

  // The delegate may destroy this manager from here.
  void bluetoothdStateChanged() override { delegate_.peripheralManagerDidUpdateState(*this); }

  PeripheralManagerDelegate& delegate_;
  const std::string root_;
  // Declared first, destroyed last: the parts use its connection to the end.
  bluez::BluetoothdWatch watch_;
  bluez::GattApplication application_;
  bluez::LeAdvertisement advertisement_;
};

class BluezBluetooth : public BluetoothSystem {
 public:
  explicit BluezBluetooth(Application& application) : application_(application) {}

  Authorization authorization() override { return bluez::probeAuthorization(); }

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
