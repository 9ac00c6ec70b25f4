// Pure translations between the peripheral-manager terms and BlueZ's D-Bus
// vocabulary, kept apart from the bus code so they can be checked alone.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_MAPPING_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_MAPPING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peripheral_manager.h"

namespace vesk::bluetooth::bluez {

// The GattCharacteristic1 "Flags" for a characteristic: "read"/"write" from
// the property bits, plus "encrypt-read"/"encrypt-write" when the permissions
// require an encrypted link. Never "authorize": BlueZ would then send extra
// authorization writes that the delegate does not expect.
std::vector<std::string> characteristicFlags(const CharacteristicDescription& characteristic);

// The error a handler returns so that BlueZ answers the central with the
// result's ATT code; nothing for success.
std::optional<std::string_view> errorNameFor(AttResult result);

// The lower-case 8-4-4-4-12 text BlueZ uses for UUIDs.
std::string bluezUuidText(const Uuid& uuid);

// The order in which adapters are considered: paths that end in hci<digits>
// by that number (hci2 before hci10), the rest after them by text; equal
// numbers (another prefix, leading zeros) by text too. A strict weak order.
struct AdapterPathOrder {
  bool operator()(std::string_view left, std::string_view right) const;
};

// The state a powered adapter property means.
inline ManagerState stateForPowered(bool powered) {
  return powered ? ManagerState::poweredOn : ManagerState::poweredOff;
}

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_MAPPING_H_
