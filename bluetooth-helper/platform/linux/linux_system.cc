#include "platform/bluez/bluez_bluetooth.h"
#include "platform/linux/glib_application.h"
#include "platform/linux/linux_sharing_services.h"
#include "platform/system.h"

namespace vesk::bluetooth {

Application& systemApplication() {
  static GlibApplication application;
  return application;
}

SharingServices& systemSharingServices() {
  static LinuxSharingServices sharing;
  return sharing;
}

std::unique_ptr<BluetoothSystem> makeSystemBluetooth(Application& application) {
  return makeBluezBluetoothSystem(application);
}

}  // namespace vesk::bluetooth
