// The two permission modes: "status" reports the Bluetooth authorization,
// "authorize" makes the system ask the user (waiting at most 170 seconds) and
// reports the answer. Each writes exactly one status word line and ends the
// process through application.terminate(). Main thread only.
#ifndef VESK_BLUETOOTH_HELPER_PERMISSION_PERMISSION_H_
#define VESK_BLUETOOTH_HELPER_PERMISSION_PERMISSION_H_

#include <functional>
#include <string_view>

#include "platform/application.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth {

// Writes one line (the text plus a line feed) to standard output.
using LineWriter = std::function<void(std::string_view text)>;

inline constexpr double kAuthorizationWait = 170.0;

// "not-determined", "authorized" or "denied".
std::string_view statusWord(Authorization authorization);

void runStatusMode(BluetoothSystem& bluetooth, Application& application,
                   const LineWriter& writeLine);

void runAuthorizeMode(BluetoothSystem& bluetooth, Application& application,
                      const LineWriter& writeLine);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PERMISSION_PERMISSION_H_
