// Transaction::fail: the rollback, the automatic recovery and the failure line.
//
// The rollback walks `touched` backwards (the last fan changed is put back
// first) and restores the mode before the target, writing a target only after
// reading mode 1 back. When any fan could not be put back, the recovery walks
// every selected fan forwards and only ever writes mode 0, so a fan is never
// left under manual control at a speed nobody chose. Failed steps change only
// the words of the report; nothing is retried beyond confirm's own polling.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "privileged/fan/transaction.h"

namespace vesk::fan {
namespace {

constexpr std::string_view kNoDiagnostics = "SMC write failed without diagnostic details";

}  // namespace

Outcome Transaction::fail(std::string_view stage, const Fan& fan,
                          std::optional<std::string> detail) {
  if (!detail) detail = device.failure();
  if (!detail) detail = std::string(kNoDiagnostics);

  const double now = clock.now();
  const double rollback_deadline =
      std::isnan(deadline) ? now + kRollbackBudget : std::min(now + kRollbackBudget, deadline);
  // The rollback leaves the recovery at least one settle wait of its own.
  const double restore_deadline = rollback_deadline - kSettleWait;
  std::vector<std::uint8_t> auto_written;

  bool rolled_back = true;
  for (auto previous = touched.rbegin(); previous != touched.rend(); ++previous) {
    const std::string mode_key_name = mode_key(previous->index);
    std::optional<double> mode = device.number(mode_key_name);
    if (mode && *mode == 3.0 && previous->mode != 1) continue;
    if (!mode || clock.now() >= restore_deadline || (*mode != 0.0 && *mode != 1.0)) {
      rolled_back = false;
      continue;
    }
    if (previous->mode == 1) {
      if (*mode != 1.0) {
        if (!device.write(mode_key_name, 1) ||
            confirm(*previous, std::nullopt, false, restore_deadline)) {
          rolled_back = false;
          continue;
        }
      }
      std::expected<std::uint8_t, std::string> now_mode = writable_mode(device, mode_key_name);
      if (!now_mode || *now_mode != 1 || clock.now() >= restore_deadline ||
          !device.write(target_key(previous->index), previous->target) ||
          confirm(*previous, previous->target, false, restore_deadline)) {
        rolled_back = false;
      }
      continue;
    }
    auto_written.push_back(previous->index);
    if (!device.write(mode_key_name, 0) ||
        confirm(*previous, std::nullopt, true, restore_deadline)) {
      rolled_back = false;
    }
  }

  std::string recovery;
  if (!rolled_back) {
    bool recovered = true;
    for (const Fan& chosen : selected) {
      const std::string mode_key_name = mode_key(chosen.index);
      std::optional<double> mode = device.number(mode_key_name);
      if (mode && (*mode == 0.0 || *mode == 3.0)) continue;
      if (!mode || *mode != 1.0 || clock.now() >= rollback_deadline) {
        recovered = false;
        continue;
      }
      // A fan the rollback already commanded to automatic is only waited for.
      bool written = true;
      if (std::find(auto_written.begin(), auto_written.end(), chosen.index) == auto_written.end()) {
        auto_written.push_back(chosen.index);
        written = device.write(mode_key_name, 0);
      }
      const bool confirmed = !confirm(chosen, std::nullopt, true, rollback_deadline);
      recovered = recovered && written && confirmed;
    }
    recovery = fmt::format("; automatic-recovery={}",
                           recovered ? "ok" : "failed; fan states require attention");
  }

  return Outcome{.success = false,
                 .message = fmt::format("F{} {} failed: {}; rollback={}{}", fan.index, stage,
                                        *detail, rolled_back ? "ok" : "failed", recovery)};
}

}  // namespace vesk::fan
