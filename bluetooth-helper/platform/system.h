// The backends of the machine the program is built for: on macOS AppKit,
// CoreBluetooth and NSSharingService (platform/macos/); elsewhere GLib, BlueZ
// and no AirDrop (platform/linux/, platform/bluez/). Exactly one set is linked
// into the program, so main() names no platform.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_SYSTEM_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_SYSTEM_H_

#include <memory>

#include "platform/application.h"
#include "platform/peripheral_manager.h"
#include "platform/sharing_service.h"

namespace vesk::bluetooth {

// The process's application object, made on first use; call it first on the
// main thread. Lives until the process ends.
Application& systemApplication();

// The system's sharing services. Lives until the process ends; main thread.
SharingServices& systemSharingServices();

// The system's Bluetooth, delivering its callbacks on `application`'s main
// queue; `application` must outlive the result.
std::unique_ptr<BluetoothSystem> makeSystemBluetooth(Application& application);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_SYSTEM_H_
