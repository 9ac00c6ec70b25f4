// A registration with one of bluetoothd's managers on the adapter: the GATT
// application's with GattManager1, the advertisement's with
// LEAdvertisingManager1. Each asks, may withdraw before bluetoothd answers,
// and may learn that bluetoothd holds nothing any more.
//
// An answer that arrives after a withdrawal is set aside, and a registration
// that succeeded after all is undone at once: bluetoothd never keeps an
// object that this process has stopped serving.
//
// Main thread only. The watch outlives the registration.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_REGISTRATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_REGISTRATION_H_

#include <gio/gio.h>

#include <functional>
#include <string>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/bluez_dbus.h"

namespace vesk::bluetooth::bluez {

class Registration {
 public:
  // `interface` is the manager's; `registerMethod` and `unregisterMethod` its
  // two calls (literals).
  Registration(BluetoothdWatch& bluetoothd, const char* interface, const char* registerMethod,
               const char* unregisterMethod);

  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Asks bluetoothd to register the object exported at `path`. `answered`
  // gets bluetoothd's error, or null once the object is registered, unless
  // the registration is withdrawn or forgotten before the answer comes.
  void request(const std::string& path, std::function<void(const GError* error)> answered);

  // Unregisters the object if bluetoothd holds it, and sends that before the
  // process may end (the object must not outlive it); a pending answer is set
  // aside.
  void withdraw();

  // bluetoothd holds nothing of ours any more (it went away); a pending
  // answer is set aside.
  void forget();

  // bluetoothd let go of the object by itself (Release): nothing is left to
  // unregister.
  void released() { registered_ = false; }

 private:
  BluetoothdWatch& bluetoothd_;
  const char* const interface_;
  const char* const registerMethod_;
  const char* const unregisterMethod_;
  Lifetime lifetime_;

  std::string path_;
  bool registered_ = false;
  // Counts requests, withdrawals and forgettings: an answer belongs to the
  // current request only while this has not moved.
  unsigned generation_ = 0;
};

}  // namespace vesk::bluetooth::bluez

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_BLUEZ_REGISTRATION_H_
