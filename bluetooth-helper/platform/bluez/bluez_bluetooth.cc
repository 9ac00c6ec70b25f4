#include "platform/bluez/bluez_bluetooth.h"

// Placeholder until the BlueZ backend lands: a machine without Bluetooth.
namespace vesk::bluetooth {
namespace {

class UnsupportedManager : public PeripheralManager {
 public:
  UnsupportedManager(Application& application, PeripheralManagerDelegate& delegate)
      : alive_(std::make_shared<bool>(true)) {
    std::weak_ptr<bool> alive = alive_;
    application.async([this, alive, &delegate] {
      if (alive.lock()) delegate.peripheralManagerDidUpdateState(*this);
    });
  }
  ManagerState state() const override { return ManagerState::unsupported; }
  void addService(const ServiceDescription&) override {}
  void startAdvertising(const AdvertisementData&) override {}
  void stopAdvertising() override {}
  void removeAllServices() override {}
  void respond(const AttRequest&, AttResult) override {}

 private:
  std::shared_ptr<bool> alive_;
};

class UnsupportedBluetooth : public BluetoothSystem {
 public:
  explicit UnsupportedBluetooth(Application& application) : application_(application) {}
  Authorization authorization() override { return Authorization::allowed; }
  std::unique_ptr<PeripheralManager> makePeripheralManager(
      PeripheralManagerDelegate& delegate) override {
    return std::make_unique<UnsupportedManager>(application_, delegate);
  }

 private:
  Application& application_;
};

}  // namespace

std::unique_ptr<BluetoothSystem> makeBluezBluetoothSystem(Application& application) {
  return std::make_unique<UnsupportedBluetooth>(application);
}

}  // namespace vesk::bluetooth
