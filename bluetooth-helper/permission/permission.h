// The two permission modes: "status" reports the Bluetooth authorization,
// "authorize" makes the system ask the user (waiting at most 170 seconds) and
// reports the answer. Each writes exactly one status word line and ends the
// process through application.terminate(). Main thread only.
#ifndef VESK_BLUETOOTH_HELPER_PERMISSION_PERMISSION_H_
#define VESK_BLUETOOTH_HELPER_PERMISSION_PERMISSION_H_

#include <functional>
#include <memory>
#include <string_view>

#include "platform/application.h"
#include "platform/peripheral_manager.h"

namespace vesk::bluetooth {

// Writes one line (the text plus a line feed) to standard output.
using LineWriter = std::function<void(std::string_view text)>;

inline constexpr double kAuthorizationWait = 170.0;

// "not-determined", "authorized" or "denied".
std::string_view statusWord(Authorization authorization);

// Waits for the user's decision: the manager it keeps makes the system ask,
// and each state update is a chance to find the authorization decided. The
// first decision found is written once and ends the process; `bluetooth`,
// `application` and `writeLine` must outlive the authorizer.
class BluetoothAuthorizer : public PeripheralManagerDelegate {
 public:
  BluetoothAuthorizer(BluetoothSystem& bluetooth, Application& application, LineWriter writeLine);

  void peripheralManagerDidUpdateState(PeripheralManager& manager) override;

  // Reads the authorization once more, writes its word and ends the process,
  // unless a word was written already (terminate() may return, as a fake's does).
  void answer();
  bool answered() const { return answered_; }

  // Kept for as long as the authorizer lives: its creation is the question.
  std::unique_ptr<PeripheralManager> manager;

 private:
  // Writes the word of the authorization already read: a second read could
  // disagree with the one the decision was made on.
  void report(Authorization authorization);

  BluetoothSystem& bluetooth_;
  Application& application_;
  LineWriter writeLine_;
  bool answered_ = false;
};

void runStatusMode(BluetoothSystem& bluetooth, Application& application,
                   const LineWriter& writeLine);

void runAuthorizeMode(BluetoothSystem& bluetooth, Application& application,
                      const LineWriter& writeLine);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PERMISSION_PERMISSION_H_
