// The Linux Bluetooth backend: BlueZ over the system D-Bus, on the GLib main
// context that the Linux Application runs.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_BLUETOOTH_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_BLUETOOTH_H_

#include <memory>

#include "platform/application.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth {

// `application` must outlive the result; callbacks are queued on its main queue.
std::unique_ptr<BluetoothSystem> makeBluezBluetoothSystem(Application& application);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_BLUEZ_BLUETOOTH_H_
