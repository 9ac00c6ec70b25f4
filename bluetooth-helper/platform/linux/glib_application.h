// The Application on Linux: GLib's default main context, the one the BlueZ
// backend attaches its D-Bus sources to.
//
// terminate() runs the exit step it was given (the system application sends
// what the bus connections hold and lets GLib's queued messages out there,
// each for a bounded time) and then ends the process with _exit(0). Skipping
// exit handlers avoids racing static destructors against the threads that may
// still be blocked: the input watch in read(2), the output queue in write(2).
// It also skips GDBus's worker thread, which is why the exit step must flush.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_GLIB_APPLICATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_GLIB_APPLICATION_H_

#include <functional>
#include <string_view>

#include "platform/application.h"

namespace vesk::bluetooth {

// Sends GLib's own messages (warnings of the D-Bus layer, say) to `sink`, one
// whole line each, instead of letting GLib write them to standard error
// itself, where a host that does not read would stall the main loop. Call
// once, before anything logs; `sink` must stay callable from any thread for
// the rest of the process.
void routeGlibMessages(std::function<void(std::string_view line)> sink);

class GlibApplication : public Application {
 public:
  // `beforeExit` runs on the thread that calls terminate(), right before the
  // process ends; it must itself be bounded in time.
  explicit GlibApplication(std::function<void()> beforeExit = {})
      : beforeExit_(std::move(beforeExit)) {}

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

 private:
  std::function<void()> beforeExit_;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_GLIB_APPLICATION_H_
