// A Bluetooth system and peripheral manager for tests: every call is
// recorded, callbacks are delivered on the fake application's main queue, and
// the test plays the centrals.
//
// Like the real managers, a new manager delivers its first state update on
// the main queue by itself, addService() is followed by didAddService and
// startAdvertising() by didStartAdvertising (with an error when told to fail).
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_PERIPHERAL_MANAGER_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_PERIPHERAL_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth {

class FakePeripheralManager : public PeripheralManager {
 public:
  struct Response {
    std::uint64_t id = 0;
    AttResult result = AttResult::success;
    std::optional<std::vector<std::uint8_t>> value;
  };

  // `application` and `delegate` must outlive the manager.
  FakePeripheralManager(Application& application, PeripheralManagerDelegate& delegate,
                        ManagerState initial);
  ~FakePeripheralManager() override;

  ManagerState state() const override { return state_; }
  void addService(const ServiceDescription& service) override;
  void startAdvertising(const AdvertisementData& advertisement) override;
  void stopAdvertising() override;
  void removeAllServices() override;
  void respond(const AttRequest& request, AttResult result) override;

  // Test controls.
  void failAddingService(bool fail) { failAddingService_ = fail; }
  void failAdvertising(bool fail) { failAdvertising_ = fail; }
  // Sets the state and delivers the update at once.
  void updateState(ManagerState state);

  // A central's requests, delivered at once; the answer is returned (and
  // recorded). An unanswered request gives nothing.
  std::optional<Response> write(const Uuid& central, const Uuid& characteristic,
                                std::optional<std::vector<std::uint8_t>> value,
                                std::int64_t offset = 0);
  std::optional<Response> writeBatch(std::vector<AttRequest> requests);
  std::optional<Response> read(const Uuid& central, const Uuid& characteristic,
                               std::int64_t offset = 0);

  // Every call made on the manager, by name, in order ("addService",
  // "startAdvertising", "stopAdvertising", "removeAllServices", "respond").
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<ServiceDescription>& services() const { return services_; }
  const std::vector<AdvertisementData>& advertisements() const { return advertisements_; }
  const std::vector<Response>& responses() const { return responses_; }
  bool advertising() const { return advertising_; }
  bool published() const { return published_; }

 private:
  std::optional<Response> responseTo(std::uint64_t id) const;

  Application& application_;
  PeripheralManagerDelegate& delegate_;
  ManagerState state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool failAddingService_ = false;
  bool failAdvertising_ = false;
  bool advertising_ = false;
  bool published_ = false;
  std::uint64_t nextRequestId_ = 1;
  std::vector<std::string> calls_;
  std::vector<ServiceDescription> services_;
  std::vector<AdvertisementData> advertisements_;
  std::vector<Response> responses_;
};

class FakeBluetoothSystem : public BluetoothSystem {
 public:
  explicit FakeBluetoothSystem(Application& application) : application_(application) {}

  Authorization authorization() override { return authorization_; }
  std::unique_ptr<PeripheralManager> makePeripheralManager(
      PeripheralManagerDelegate& delegate) override;

  void setAuthorization(Authorization authorization) { authorization_ = authorization; }
  // The state new managers start in.
  void setInitialState(ManagerState state) { initialState_ = state; }
  int managersMade() const { return managersMade_; }
  // The last manager made; valid while its owner keeps it.
  FakePeripheralManager* manager() const { return last_; }

 private:
  Application& application_;
  Authorization authorization_ = Authorization::allowed;
  ManagerState initialState_ = ManagerState::poweredOn;
  int managersMade_ = 0;
  FakePeripheralManager* last_ = nullptr;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_PERIPHERAL_MANAGER_H_
