/*
 * Sends one of bluetoothd's register calls for an exported path and ties its answer to a
 * generation number. request, withdraw and forget each bump generation_, so an answer from an
 * older generation is set aside. registered_ records whether bluetoothd holds the object, and
 * withdraw sends the unregister call only then.
 */
#include "platform/bluez/registration.h"

#include <utility>

namespace vesk::bluetooth::bluez {

Registration::Registration(BluetoothdWatch& bluetoothd, const char* interface,
                           const char* registerMethod, const char* unregisterMethod)
    : bluetoothd_(bluetoothd),
      interface_(interface),
      registerMethod_(registerMethod),
      unregisterMethod_(unregisterMethod) {}

void Registration::request(const std::string& path,
                           std::function<void(const GError* error)> answered) {
  path_ = path;
  const unsigned generation = ++generation_;
  callAsync(bluetoothd_.connection(), kBluezName, bluetoothd_.adapter(), interface_,
            registerMethod_, g_variant_new("(o@a{sv})", path.c_str(), emptyOptions()), nullptr,
            kRegistrationTimeoutMs,
            lifetime_.guarded([this, generation, path, answered = std::move(answered)](
                                  GVariant*, const GError* error) {
              if (generation != generation_) {
                // A stale success still left the object registered, so it is undone at once while
                // bluetoothd can take the call.
                if (error == nullptr && bluetoothd_.present() && bluetoothd_.reachable()) {
                  bluetoothd_.unregister(interface_, unregisterMethod_, path);
                }
                return;
              }
              // Only the current request's answer sets registered_, from whether the call failed.
              registered_ = error == nullptr;
              answered(error);
            }));
}

void Registration::withdraw() {
  ++generation_;
  if (registered_ && bluetoothd_.present()) {
    bluetoothd_.unregister(interface_, unregisterMethod_, path_);
    bluetoothd_.flushBriefly();
  }
  registered_ = false;
}

void Registration::forget() {
  ++generation_;
  registered_ = false;
}

}  // namespace vesk::bluetooth::bluez
