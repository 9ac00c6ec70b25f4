// The permission check of the BlueZ backend: whether the system bus lets this
// process talk to bluetoothd.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_AUTHORIZATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_AUTHORIZATION_H_

#include "platform/peripheral_manager.h"

namespace vesk::bluetooth::bluez {

// Only a refusal by the bus counts as denied; a missing bus or bluetoothd is
// "allowed", since nothing refused us: the registration then reports
// Bluetooth as unavailable. So is a bus that does not answer in time. Blocks
// for at most a few seconds; call it only where nothing else needs serving.
Authorization probeAuthorization();

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_AUTHORIZATION_H_
