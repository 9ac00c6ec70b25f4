// One fan change, carried out as a transaction.
//
// perform() reads every fan first and refuses, writing nothing, whatever it
// cannot do safely. Once it has created a Transaction it changes the selected
// fans one at a time in a fixed write order (manual: mode 1 if needed,
// confirm, target, confirm; automatic: mode 0, confirm), reads the group back,
// and hands any failure to Transaction::fail, which puts the touched fans back
// (rollback) or, failing that, returns the selected fans to automatic control
// (recovery).
//
// Invariants every path keeps:
//   - a target key is written only right after its mode key read 1;
//   - no mode value other than 0 and 1 is ever written;
//   - a refusal (a message ending "; no writes performed") wrote nothing;
//   - no fan step starts at or after start + kPrimaryBudget, and the run
//     ends by start + kTransactionBudget plus the calls in flight and one
//     poll interval.
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_TRANSACTION_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_TRANSACTION_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "privileged/fan/device.h"
#include "privileged/fan/fan.h"
#include "privileged/fan/request.h"

namespace vesk::fan {

// Seconds of the Clock, counted from the run's first now().
inline constexpr double kPrimaryBudget = 8.0;
inline constexpr double kTransactionBudget = 12.0;
// Longest read-only wait of one confirmation, and the sleep between its reads.
inline constexpr double kSettleWait = 1.5;
inline constexpr double kPollInterval = 0.05;
inline constexpr int kMaxPollWaits = 30;
// A read-back target this close to the written one counts as reached.
inline constexpr double kTargetTolerance = 1.0;
// Time the rollback and recovery may take after a failure.
inline constexpr double kRollbackBudget = 4.0;

// Carries out `request` on `device`, measuring every deadline on `clock`.
// Both are borrowed for the call. Never throws; every failure is an Outcome.
Outcome perform(Device& device, Clock& clock, const FanRequest& request);

// The state of one change once every check has passed. Borrows the device and
// the clock for its lifetime; owns its lists.
struct Transaction {
  // Copies of the selected fans as the inventory read them, in selection order.
  std::vector<Fan> selected;
  // Inventory copies of the fans the change has begun on, in that order. A
  // fan is appended before its first write, so at fail() this lists exactly
  // the fans that may differ from the inventory.
  std::vector<Fan> touched;
  Device& device;
  Clock& clock;
  // start + kTransactionBudget: the outer limit of the rollback.
  double deadline;

  // Reads a mode key and accepts only 0 or 1; otherwise the failure text.
  static std::expected<std::uint8_t, std::string> writable_mode(Device& device,
                                                                std::string_view key);

  // The text for a read of `key` that gave nothing or an unusable value: the
  // device's own diagnostics when they name the key, else a text of ours.
  static std::string read_failure(Device& device, std::string_view key,
                                  std::optional<double> reading);

  // Waits, reading only, until the fan shows manual mode (and `target`, when
  // given) or, when `automatic`, mode 0 or 3. Nothing on success, else the
  // failure text. Waits at most kSettleWait and never past `deadline`.
  std::optional<std::string> confirm(const Fan& fan, std::optional<std::uint32_t> target,
                                     bool automatic, double deadline);

  // Ends the change after a failure at `stage` on `fan`: rollback, then
  // recovery if needed, then the failure line. Called at most once.
  Outcome fail(std::string_view stage, const Fan& fan, std::optional<std::string> detail);
};

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_TRANSACTION_H_
