#include <unistd.h>

#include <chrono>

#include "output_queue.h"
#include "platform/bluez/bluez_bluetooth.h"
#include "platform/bluez/bounded_flush.h"
#include "platform/linux/glib_application.h"
#include "platform/linux/linux_sharing_services.h"
#include "platform/system.h"

namespace vesk::bluetooth {

namespace {

// How long the end of a run gives GLib's messages to reach standard error.
constexpr std::chrono::milliseconds kMessagesFlush{200};

// How long the end of a run gives the bus connections to send what was
// already handed to them: replies to bluetoothd and to phones, unregistrations.
constexpr std::chrono::milliseconds kBusFlush{500};

}  // namespace

Application& systemApplication() {
  // GLib's own messages (warnings of the D-Bus layer, say) wait in a queue of
  // their own, not in a write(2) to a standard error nobody reads.
  static OutputQueue messages(STDERR_FILENO);
  static GlibApplication application([] {
    (void)bluez::flushBeforeExit(kBusFlush);
    messages.drain(std::chrono::steady_clock::now() + kMessagesFlush);
  });
  static const bool routed = [] {
    routeGlibMessages([](std::string_view line) { messages.write(line); });
    return true;
  }();
  (void)routed;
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
