// The Application on Linux: GLib's default main context, the one the BlueZ
// backend attaches its D-Bus sources to.
//
// terminate() ends the process with _exit(0) at once. Every output line has
// already reached file descriptor 1 by then (writes are unbuffered), and
// skipping exit handlers avoids racing static destructors against the input
// watch thread, which may still be blocked in read(2).
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_GLIB_APPLICATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_GLIB_APPLICATION_H_

#include "platform/application.h"

namespace vesk::bluetooth {

class GlibApplication : public Application {
 public:
  // A desktop-less helper has no Dock or menu bar to hide.
  void setAccessoryPolicy() override {}
  // Nothing to bring to the front: the helper has no windows.
  void activate() override {}
  void run() override;
  void runFor(double seconds) override;
  [[noreturn]] void terminate() override;
  void async(std::function<void()> work) override;
  void asyncAfter(double seconds, std::function<void()> work) override;
  // CLOCK_MONOTONIC, the clock GLib's timeouts are measured on.
  double uptime() override;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_GLIB_APPLICATION_H_
