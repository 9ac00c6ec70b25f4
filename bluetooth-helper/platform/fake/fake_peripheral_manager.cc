/*
 * Records each call and delivers the callbacks a real manager would. The first state update,
 * didAddService and didStartAdvertising go through the application's queue, while updateState and
 * the central's reads and writes call the delegate at once. Queued callbacks hold a weak pointer
 * to alive_, which dies with the manager, so work that runs after destruction does nothing.
 * Requests take ids from nextRequestId_, and the answer the delegate gives through respond is
 * found by that id.
 */
#include "platform/fake/fake_peripheral_manager.h"

namespace vesk::bluetooth {

FakePeripheralManager::FakePeripheralManager(Application& application,
                                             PeripheralManagerDelegate& delegate,
                                             ManagerState initial)
    : application_(application), delegate_(delegate), state_(initial) {
  std::weak_ptr<bool> alive = alive_;
  application_.async([this, alive] {
    if (alive.lock()) delegate_.peripheralManagerDidUpdateState(*this);
  });
}

FakePeripheralManager::~FakePeripheralManager() = default;

void FakePeripheralManager::addService(const ServiceDescription& service) {
  calls_.push_back("addService");
  services_.push_back(service);
  std::weak_ptr<bool> alive = alive_;
  application_.async([this, alive, service] {
    if (!alive.lock()) return;
    std::optional<PlatformError> error;
    // The failure flag is read when the work runs, not when addService was called, so a test may
    // set it in between.
    if (failAddingService_) {
      error = PlatformError{"FakeBluetooth", 1, "adding the service failed"};
    } else {
      published_ = true;
    }
    delegate_.didAddService(*this, service, error);
  });
}

void FakePeripheralManager::startAdvertising(const AdvertisementData& advertisement) {
  calls_.push_back("startAdvertising");
  advertisements_.push_back(advertisement);
  std::weak_ptr<bool> alive = alive_;
  application_.async([this, alive] {
    if (!alive.lock()) return;
    std::optional<PlatformError> error;
    if (failAdvertising_) {
      error = PlatformError{"FakeBluetooth", 2, "advertising failed"};
    } else {
      advertising_ = true;
    }
    delegate_.didStartAdvertising(*this, error);
  });
}

void FakePeripheralManager::stopAdvertising() {
  calls_.push_back("stopAdvertising");
  advertising_ = false;
}

void FakePeripheralManager::removeAllServices() {
  calls_.push_back("removeAllServices");
  published_ = false;
}

void FakePeripheralManager::respond(const AttRequest& request, AttResult result) {
  calls_.push_back("respond");
  responses_.push_back({request.id, result, request.value});
}

void FakePeripheralManager::updateState(ManagerState state) {
  state_ = state;
  // Leaving poweredOn ends advertising before the delegate hears of the new state.
  if (state != ManagerState::poweredOn) advertising_ = false;
  delegate_.peripheralManagerDidUpdateState(*this);
}

std::optional<FakePeripheralManager::Response> FakePeripheralManager::responseTo(
    std::uint64_t id) const {
  // Searched from the newest, so a request answered twice gives its latest response.
  for (auto it = responses_.rbegin(); it != responses_.rend(); ++it) {
    if (it->id == id) return *it;
  }
  return std::nullopt;
}

std::optional<FakePeripheralManager::Response> FakePeripheralManager::write(
    const Uuid& central, const Uuid& characteristic, std::optional<std::vector<std::uint8_t>> value,
    std::int64_t offset) {
  // The id 0 here is overwritten by writeBatch.
  return writeBatch({AttRequest{0, characteristic, central, offset, std::move(value)}});
}

std::optional<FakePeripheralManager::Response> FakePeripheralManager::writeBatch(
    std::vector<AttRequest> requests) {
  for (auto& request : requests) request.id = nextRequestId_++;
  // Only the first request's answer is returned; an empty batch looks up 0, an id this class never
  // assigns, since ids start at 1.
  const std::uint64_t first = requests.empty() ? 0 : requests.front().id;
  delegate_.didReceiveWriteRequests(*this, requests);
  return responseTo(first);
}

std::optional<FakePeripheralManager::Response> FakePeripheralManager::read(
    const Uuid& central, const Uuid& characteristic, std::int64_t offset) {
  AttRequest request{nextRequestId_++, characteristic, central, offset, std::nullopt};
  delegate_.didReceiveReadRequest(*this, request);
  return responseTo(request.id);
}

std::unique_ptr<PeripheralManager> FakeBluetoothSystem::makePeripheralManager(
    PeripheralManagerDelegate& delegate) {
  ++managersMade_;
  auto manager = std::make_unique<FakePeripheralManager>(application_, delegate, initialState_);
  // Only the newest manager is reachable through manager().
  last_ = manager.get();
  return manager;
}

}  // namespace vesk::bluetooth
