// The peripheral manager and the authorization over CoreBluetooth.
//
// Each manager is a CBPeripheralManager on the main queue with a small
// Objective-C delegate that forwards the five callbacks into the
// PeripheralManagerDelegate, translating requests, services and errors into
// our values. The requests of one callback stay known (by id) only until the
// callback returns: the seam requires them answered before that.
//
// CBPeripheralManager holds its delegate weakly: the manager object keeps its
// forwarder, and detaches it when destroyed so that a callback already queued
// finds no owner and does nothing.
#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/macos/foundation_values.h"
#include "platform/peripheral_manager.h"
#include "platform/system.h"

namespace vesk::bluetooth {
class CoreBluetoothPeripheralManager;
}

@interface VeskPeripheralManagerForwarder : NSObject <CBPeripheralManagerDelegate>
- (instancetype)initWithOwner:(vesk::bluetooth::CoreBluetoothPeripheralManager*)owner;
- (void)detach;
@end

namespace vesk::bluetooth {
namespace {

// Bluetooth's base UUID, into which 16- and 32-bit UUIDs are placed.
constexpr std::array<std::uint8_t, 16> kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

CBUUID* cbUuid(const Uuid& uuid) {
  return [CBUUID UUIDWithString:nsString(uuid.toString())];
}

// CBUUID's data holds 2, 4 or 16 bytes, most significant first.
Uuid uuid(CBUUID* type) {
  std::vector<std::uint8_t> data = bytes(type.data);
  if (data.size() == 16) {
    std::array<std::uint8_t, 16> full{};
    std::copy(data.begin(), data.end(), full.begin());
    return Uuid(full);
  }
  if (data.size() != 2 && data.size() != 4) return Uuid();
  std::array<std::uint8_t, 16> full = kBaseUuid;
  std::copy(data.begin(), data.end(), full.begin() + static_cast<std::ptrdiff_t>(4 - data.size()));
  return Uuid(full);
}

Uuid uuid(NSUUID* identifier) {
  uuid_t raw;
  [identifier getUUIDBytes:raw];
  std::array<std::uint8_t, 16> full{};
  std::copy(raw, raw + 16, full.begin());
  return Uuid(full);
}

std::optional<PlatformError> optionalError(NSError* error) {
  if (error == nil) return std::nullopt;
  return platformError(error);
}

}  // namespace

class CoreBluetoothPeripheralManager final : public PeripheralManager {
 public:
  explicit CoreBluetoothPeripheralManager(PeripheralManagerDelegate& delegate)
      : delegate_(delegate),
        forwarder_([[VeskPeripheralManagerForwarder alloc] initWithOwner:this]),
        manager_([[CBPeripheralManager alloc] initWithDelegate:forwarder_
                                                         queue:dispatch_get_main_queue()]) {}

  ~CoreBluetoothPeripheralManager() override {
    [forwarder_ detach];
    manager_.delegate = nil;
  }

  ManagerState state() const override { return static_cast<ManagerState>(manager_.state); }

  void addService(const ServiceDescription& description) override {
    CBMutableService* service = [[CBMutableService alloc] initWithType:cbUuid(description.type)
                                                               primary:description.primary];
    NSMutableArray<CBCharacteristic*>* characteristics =
        [NSMutableArray arrayWithCapacity:description.characteristics.size()];
    for (const CharacteristicDescription& characteristic : description.characteristics) {
      [characteristics addObject:[[CBMutableCharacteristic alloc]
                                     initWithType:cbUuid(characteristic.type)
                                       properties:static_cast<CBCharacteristicProperties>(
                                                      characteristic.properties)
                                            value:nil
                                      permissions:static_cast<CBAttributePermissions>(
                                                      characteristic.permissions)]];
    }
    service.characteristics = characteristics;
    services_.emplace_back(service, description);
    [manager_ addService:service];
  }

  void startAdvertising(const AdvertisementData& advertisement) override {
    NSMutableArray<CBUUID*>* uuids =
        [NSMutableArray arrayWithCapacity:advertisement.serviceUuids.size()];
    for (const Uuid& type : advertisement.serviceUuids) [uuids addObject:cbUuid(type)];
    NSString* localName = nsString(advertisement.localName);
    [manager_ startAdvertising:@{
      CBAdvertisementDataServiceUUIDsKey : uuids,
      CBAdvertisementDataLocalNameKey : localName == nil ? @"" : localName,
    }];
  }

  void stopAdvertising() override { [manager_ stopAdvertising]; }

  void removeAllServices() override {
    [manager_ removeAllServices];
    services_.clear();
  }

  void respond(const AttRequest& request, AttResult result) override {
    auto pending = pending_.find(request.id);
    if (pending == pending_.end()) return;  // not from the callback now running
    CBATTRequest* platformRequest = pending->second.request;
    if (pending->second.read && result == AttResult::success && request.value) {
      platformRequest.value = nsData(*request.value);
    }
    [manager_ respondToRequest:platformRequest withResult:static_cast<CBATTError>(result)];
    pending_.erase(pending);
  }

  // The forwarder's entry points, on the main queue.

  void didUpdateState() { delegate_.peripheralManagerDidUpdateState(*this); }

  void didAddService(CBService* service, NSError* error) {
    auto added = std::find_if(services_.begin(), services_.end(),
                              [service](const auto& entry) { return entry.first == service; });
    ServiceDescription description;
    if (added != services_.end()) {
      description = added->second;
    } else {
      description.type = uuid(service.UUID);
      description.primary = service.isPrimary;
    }
    delegate_.didAddService(*this, description, optionalError(error));
  }

  void didStartAdvertising(NSError* error) {
    delegate_.didStartAdvertising(*this, optionalError(error));
  }

  void didReceiveWriteRequests(NSArray<CBATTRequest*>* platformRequests) {
    std::vector<AttRequest> requests;
    requests.reserve(platformRequests.count);
    for (CBATTRequest* platformRequest in platformRequests) {
      requests.push_back(translate(platformRequest, /*read=*/false));
    }
    delegate_.didReceiveWriteRequests(*this, requests);
    pending_.clear();
  }

  void didReceiveReadRequest(CBATTRequest* platformRequest) {
    AttRequest request = translate(platformRequest, /*read=*/true);
    delegate_.didReceiveReadRequest(*this, request);
    pending_.clear();
  }

 private:
  struct Pending {
    CBATTRequest* request;
    bool read;
  };

  AttRequest translate(CBATTRequest* platformRequest, bool read) {
    AttRequest request;
    request.id = ++lastRequestId_;
    request.characteristic = uuid(platformRequest.characteristic.UUID);
    request.central = uuid(platformRequest.central.identifier);
    request.offset = static_cast<std::int64_t>(platformRequest.offset);
    if (!read && platformRequest.value != nil) request.value = bytes(platformRequest.value);
    pending_.emplace(request.id, Pending{platformRequest, read});
    return request;
  }

  PeripheralManagerDelegate& delegate_;
  VeskPeripheralManagerForwarder* forwarder_;
  CBPeripheralManager* manager_;
  // The services added since the last removeAllServices, with how they were described.
  std::vector<std::pair<CBMutableService*, ServiceDescription>> services_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t lastRequestId_ = 0;
};

namespace {

class CoreBluetoothSystem final : public BluetoothSystem {
 public:
  Authorization authorization() override {
    return static_cast<Authorization>(CBManager.authorization);
  }

  std::unique_ptr<PeripheralManager> makePeripheralManager(
      PeripheralManagerDelegate& delegate) override {
    return std::make_unique<CoreBluetoothPeripheralManager>(delegate);
  }
};

}  // namespace

// CoreBluetooth delivers on the main queue itself, which is the main queue
// that every Application on macOS serves.
std::unique_ptr<BluetoothSystem> makeSystemBluetooth(Application&) {
  return std::make_unique<CoreBluetoothSystem>();
}

}  // namespace vesk::bluetooth

@implementation VeskPeripheralManagerForwarder {
  // Owns this forwarder; nullptr once it is gone.
  vesk::bluetooth::CoreBluetoothPeripheralManager* _owner;
}

- (instancetype)initWithOwner:(vesk::bluetooth::CoreBluetoothPeripheralManager*)owner {
  if ((self = [super init])) _owner = owner;
  return self;
}

- (void)detach {
  _owner = nullptr;
}

- (void)peripheralManagerDidUpdateState:(CBPeripheralManager*)peripheral {
  if (_owner != nullptr) _owner->didUpdateState();
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral
            didAddService:(CBService*)service
                    error:(NSError*)error {
  if (_owner != nullptr) _owner->didAddService(service, error);
}

- (void)peripheralManagerDidStartAdvertising:(CBPeripheralManager*)peripheral
                                       error:(NSError*)error {
  if (_owner != nullptr) _owner->didStartAdvertising(error);
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral
    didReceiveWriteRequests:(NSArray<CBATTRequest*>*)requests {
  if (_owner != nullptr) _owner->didReceiveWriteRequests(requests);
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral
    didReceiveReadRequest:(CBATTRequest*)request {
  if (_owner != nullptr) _owner->didReceiveReadRequest(request);
}

@end
