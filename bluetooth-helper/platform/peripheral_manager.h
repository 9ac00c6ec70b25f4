// The Bluetooth LE peripheral role: publish one GATT service, advertise it,
// and answer the reads and writes of connected centrals.
//
// A manager is created by BluetoothSystem with its delegate. Every callback
// arrives on the main queue, one at a time; the first state update follows
// construction by itself (never from inside the constructor). The delegate
// must outlive its manager; in practice the delegate owns it.
//
// Every request handed to the delegate must be answered with respond() before
// the callback returns: a central waits for the answer. For a write batch only
// the first request is answered, and the answer stands for the whole batch.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_PERIPHERAL_MANAGER_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_PERIPHERAL_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "uuid.h"

namespace vesk::bluetooth {

// The manager's state. Values other than the named ones can be reported.
enum class ManagerState : int {
  unknown = 0,
  resetting = 1,
  unsupported = 2,
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
};

// The program's Bluetooth authorization. Values other than the named ones can
// be reported.
enum class Authorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  allowed = 3,
};

// GATT characteristic property bits.
inline constexpr std::uint8_t kPropertyRead = 0x02;
inline constexpr std::uint8_t kPropertyWrite = 0x08;  // write with response

// Attribute permission bits.
inline constexpr std::uint8_t kPermissionReadable = 0x01;
inline constexpr std::uint8_t kPermissionWriteable = 0x02;
inline constexpr std::uint8_t kPermissionReadEncryptionRequired = 0x04;
inline constexpr std::uint8_t kPermissionWriteEncryptionRequired = 0x08;

// ATT result codes a request is answered with.
enum class AttResult : std::uint8_t {
  success = 0x00,
  invalidOffset = 0x07,
  insufficientAuthorization = 0x08,
  invalidAttributeValueLength = 0x0D,
};

// A characteristic without a fixed value: every read and write goes to the delegate.
struct CharacteristicDescription {
  Uuid type;
  std::uint8_t properties = 0;
  std::uint8_t permissions = 0;
};

struct ServiceDescription {
  Uuid type;
  bool primary = true;
  std::vector<CharacteristicDescription> characteristics;  // in publication order
};

struct AdvertisementData {
  std::vector<Uuid> serviceUuids;
  std::string localName;
};

// One read or write of a central. `id` identifies it to the manager that
// delivered it. For a read the delegate sets `value` before answering success.
struct AttRequest {
  std::uint64_t id = 0;
  Uuid characteristic;
  Uuid central;  // stays the same for one central during the run
  std::int64_t offset = 0;
  std::optional<std::vector<std::uint8_t>> value;  // written bytes; for a read, the answer
};

class PeripheralManager;

class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate() = default;

  virtual void peripheralManagerDidUpdateState(PeripheralManager& manager) = 0;

  // The delegate roles that only watch the state (the permission prompt)
  // leave the rest alone; they never publish anything.
  virtual void didAddService(PeripheralManager& manager, const ServiceDescription& service,
                             const std::optional<PlatformError>& error);
  virtual void didStartAdvertising(PeripheralManager& manager,
                                   const std::optional<PlatformError>& error);
  virtual void didReceiveWriteRequests(PeripheralManager& manager,
                                       std::vector<AttRequest>& requests);
  virtual void didReceiveReadRequest(PeripheralManager& manager, AttRequest& request);
};

class PeripheralManager {
 public:
  virtual ~PeripheralManager() = default;

  virtual ManagerState state() const = 0;

  // Publishes the service; didAddService follows.
  virtual void addService(const ServiceDescription& service) = 0;

  // didStartAdvertising follows.
  virtual void startAdvertising(const AdvertisementData& advertisement) = 0;

  virtual void stopAdvertising() = 0;
  virtual void removeAllServices() = 0;

  // Answers a request delivered to the delegate; for a read with success,
  // `request.value` is the value served from the request's offset on.
  virtual void respond(const AttRequest& request, AttResult result) = 0;
};

// The system's Bluetooth: the authorization and the making of managers.
class BluetoothSystem {
 public:
  virtual ~BluetoothSystem() = default;

  // The program's current authorization; creates nothing and never prompts.
  virtual Authorization authorization() = 0;

  // A new manager reporting to `delegate` on the main queue. Creating one may
  // make the system ask the user for the authorization.
  virtual std::unique_ptr<PeripheralManager> makePeripheralManager(
      PeripheralManagerDelegate& delegate) = 0;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_PERIPHERAL_MANAGER_H_
