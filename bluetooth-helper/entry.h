// The program's entry: picks the road by the first argument, reads and checks
// the registration request, builds the component, starts the input watch and
// runs the application. Every road ends with exit status 0; the host learns
// the outcome from standard output alone.
#ifndef VESK_BLUETOOTH_HELPER_ENTRY_H_
#define VESK_BLUETOOTH_HELPER_ENTRY_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_line.h"
#include "line_reader.h"
#include "peripheral/enrollment_peripheral.h"
#include "platform/application.h"
#include "platform/peripheral_manager.h"
#include "platform/sharing_service.h"

namespace vesk::bluetooth {

inline constexpr std::size_t kMaximumRequestLineBytes = 32768;

// What the entry runs on. Everything but `startBackground`'s work is used on
// the calling (main) thread. All references must outlive helperMain, and on the
// registration road also the background work.
struct EntryEnvironment {
  Application& application;
  // Made only on the roads that use Bluetooth.
  std::function<std::unique_ptr<BluetoothSystem>()> makeBluetooth;
  SharingServices& sharing;
  LineReader& input;
  LineSink output;
  // Runs `work` on a thread other than the caller's (the input watch). False
  // when no thread could be started (a limit on the user's threads): then
  // `work` never runs.
  std::function<bool(std::function<void()> work)> startBackground;
  CodeSource codes = secureCode;
};

// `arguments` excludes the program name. Returns 0 once the application's loop
// returns (the real one never does: terminate() ends the process).
int helperMain(const std::vector<std::string>& arguments, EntryEnvironment& environment);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_ENTRY_H_
