/*
 * Carries a fan request from checks to a verified change. perform() validates the request, reads
 * the inventory, picks the fans, refuses any bad case before writing, and derives the applied RPM.
 * change() then writes each fan and confirms it by reading back. Both deadlines count from one
 * clock reading, and any failure after the first touch goes through Transaction::fail.
 * writable_mode(), read_failure() and confirm() are the shared read checks the rollback also uses;
 * confirm() returns no text on success.
 */
#include "privileged/fan/transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vesk::fan {
namespace {

constexpr std::string_view kBudgetExhausted = "primary operation budget exhausted";

Outcome refuse(std::string_view reason) {
  return Outcome{.success = false, .message = fmt::format("{}; no writes performed", reason)};
}

bool valid(const FanRequest& request) {
  // Accepts -1 (kAllFans) through 3; an Automatic target needs no range check.
  if (request.index < kAllFans || request.index > 3) return false;
  if (const Rpm* rpm = std::get_if<Rpm>(&request.target)) {
    return rpm->rpm >= kLowestRequestRpm && rpm->rpm <= kHighestRequestRpm;
  }
  return true;
}

// A request's fans must all be in a mode this system can change and put back.
std::optional<std::string_view> refusal_for(const std::vector<Fan>& fans) {
  for (const Fan& fan : fans) {
    // A missing mode, or any mode of 2 or above, is refused before anything is written.
    if (!fan.mode || *fan.mode >= 2) return "system-managed or unknown fan mode";
  }
  // A manual fan's target is what the rollback writes back, so it must be one
  // the fan accepts.
  for (const Fan& fan : fans) {
    if (fan.mode == 1 &&
        (fan.target < std::max(kLowestRequestRpm, fan.min) || fan.target > fan.max)) {
      return "invalid previous fan target";
    }
  }
  return std::nullopt;
}

// Changes the selected fans and reads the group back; the first failure ends
// the run through Transaction::fail.
Outcome change(Transaction& tx, const FanRequest& request, std::optional<std::uint32_t> applied,
               double primary_deadline) {
  const bool automatic = !applied.has_value();
  for (const Fan& fan : tx.selected) {
    const std::string mode_key_name = mode_key(fan.index);
    // Checked before each fan, so a run that is too slow ends with the fans already touched rolled
    // back.
    if (tx.clock.now() >= primary_deadline)
      return tx.fail("deadline", fan, std::string(kBudgetExhausted));
    std::expected<std::uint8_t, std::string> mode =
        Transaction::writable_mode(tx.device, mode_key_name);
    if (!mode) return tx.fail("mode changed", fan, std::move(mode.error()));

    if (automatic) {
      // A fan already at mode 0 is never added to touched, so the rollback never writes to it.
      if (*mode == 0) continue;
      // Recorded before the write, so a refused or unconfirmed write is still put back.
      tx.touched.push_back(fan);
      if (!tx.device.write(mode_key_name, 0)) return tx.fail("mode", fan, std::nullopt);
      if (auto text = tx.confirm(fan, std::nullopt, true, primary_deadline)) {
        return tx.fail("readback", fan, std::move(text));
      }
      continue;
    }

    tx.touched.push_back(fan);
    // Mode 1 is written only from mode 0; confirm() without a target then waits only for mode 1.
    if (*mode != 1) {
      if (!tx.device.write(mode_key_name, 1)) return tx.fail("mode", fan, std::nullopt);
      if (auto text = tx.confirm(fan, std::nullopt, false, primary_deadline)) {
        return tx.fail("mode readback", fan, std::move(text));
      }
    }
    if (tx.clock.now() >= primary_deadline)
      return tx.fail("deadline", fan, std::string(kBudgetExhausted));
    // Read again right before the target write: the target key may only be
    // written while the fan is under manual control.
    mode = Transaction::writable_mode(tx.device, mode_key_name);
    if (!mode) return tx.fail("mode changed", fan, std::move(mode.error()));
    // writable_mode() yields only 0 or 1 here, so this catches a fan that went back to automatic
    // after its mode was confirmed.
    if (*mode != 1) {
      return tx.fail("mode changed", fan,
                     fmt::format("key={} expected=1 observed={}", mode_key_name,
                                 observed(static_cast<double>(*mode))));
    }
    if (!tx.device.write(target_key(fan.index), *applied))
      return tx.fail("target", fan, std::nullopt);
    if (auto text = tx.confirm(fan, applied, false, primary_deadline)) {
      return tx.fail("readback", fan, std::move(text));
    }
  }

  // A second pass over every selected fan after all writes. It catches a fan whose state changed
  // after its own confirmation, including fans skipped for already being automatic.
  for (const Fan& fan : tx.selected) {
    if (auto text = tx.confirm(fan, applied, automatic, primary_deadline)) {
      return tx.fail("group readback", fan, std::move(text));
    }
  }

  std::string label =
      request.index == kAllFans ? std::string("all fans") : fmt::format("fan {}", request.index);
  if (automatic)
    return Outcome{.success = true, .message = fmt::format("{} returned to automatic", label)};
  return Outcome{.success = true,
                 .message = fmt::format("{} target applied: {} RPM", label, *applied)};
}

}  // namespace

Outcome perform(Device& device, Clock& clock, const FanRequest& request) {
  if (!valid(request)) return refuse("invalid fan request");
  // One clock reading anchors both the primary deadline and the transaction deadline.
  const double start = clock.now();
  const double primary_deadline = start + kPrimaryBudget;

  Inventory fans = inventory(device);
  if (!fans.complete()) {
    if (fans.failure_text) return refuse(*fans.failure_text);
    return refuse("incomplete fan data");
  }

  std::vector<Fan> selected;
  for (const Fan& fan : fans.fans) {
    if (request.index == kAllFans || fan.index == request.index) selected.push_back(fan);
  }
  if (selected.empty()) return refuse("fan index does not exist");
  if (std::optional<std::string_view> reason = refusal_for(selected)) return refuse(*reason);

  // Example: fans with ranges 1200..6000 and 1500..5000 give lo 1500 and hi 5000, so a request of
  // 8000 is applied as 5000 and one of 800 as 1500.
  std::optional<std::uint32_t> applied;
  if (const Rpm* rpm = std::get_if<Rpm>(&request.target)) {
    std::uint32_t lo = kLowestRequestRpm;
    std::uint32_t hi = kHighestRequestRpm;
    for (const Fan& fan : selected) {
      lo = std::max(lo, fan.min);
      hi = std::min(hi, fan.max);
    }
    // For example, when one fan tops out at 2000 and another needs at least 2500.
    if (lo > hi) return refuse("no common fan RPM range");
    applied = std::clamp(rpm->rpm, lo, hi);
  }

  Transaction tx{.selected = std::move(selected),
                 .touched = {},
                 .device = device,
                 .clock = clock,
                 .deadline = start + kTransactionBudget};
  return change(tx, request, applied, primary_deadline);
}

std::expected<std::uint8_t, std::string> Transaction::writable_mode(Device& device,
                                                                    std::string_view key) {
  std::optional<double> reading = device.number(key);
  // A missing or non-finite reading is a read failure. Any value other than 0 or 1, such as 3, is
  // refused so that no write follows it.
  if (!reading || !std::isfinite(*reading))
    return std::unexpected(read_failure(device, key, reading));
  if (*reading == 0.0) return 0;
  if (*reading == 1.0) return 1;
  return std::unexpected(
      fmt::format("stage=mode-changed key={} expected=0|1 observed={}; no unsupported-mode writes",
                  key, observed(reading)));
}

std::string Transaction::read_failure(Device& device, std::string_view key,
                                      std::optional<double> reading) {
  std::optional<std::string> text = device.failure();
  // The device's text is used only when it names this key, so a leftover failure from another key
  // is not reported here.
  if (text && text->find(fmt::format("key={}", key)) != std::string::npos) return *std::move(text);
  return fmt::format("stage=read key={} observed={}", key, observed(reading));
}

std::optional<std::string> Transaction::confirm(const Fan& fan, std::optional<std::uint32_t> target,
                                                bool automatic, double deadline_at) {
  const std::string mode_key_name = mode_key(fan.index);
  const std::string target_key_name = target_key(fan.index);
  const std::string_view expected = automatic ? "0|3" : "1";

  // The settle window is kSettleWait from now, cut short by deadline_at unless that is NaN.
  const double settle_limit = clock.now() + kSettleWait;
  const double settle_deadline =
      std::isnan(deadline_at) ? settle_limit : std::min(settle_limit, deadline_at);
  std::string last =
      fmt::format("key={} expected={} observed=unavailable", mode_key_name, expected);
  int waits_left = kMaxPollWaits;
  for (;;) {
    std::optional<double> mode = device.number(mode_key_name);
    if (!mode || !std::isfinite(*mode)) return read_failure(device, mode_key_name, mode);
    // Automatic accepts mode 0 or 3. For a manual confirmation, 3 and any value other than 0 or 1
    // fail at once.
    if (automatic && (*mode == 0.0 || *mode == 3.0)) return std::nullopt;
    if (*mode != 0.0 && *mode != 1.0) {
      return fmt::format(
          "stage=mode-changed key={} expected={} observed={}; no unsupported-mode writes",
          mode_key_name, expected, observed(mode));
    }
    // Mode 0 while waiting for manual, or 1 while waiting for automatic, counts as not yet
    // settled; the latest such observation is kept for the timeout line.
    last = fmt::format("key={} expected={} observed={}", mode_key_name, expected, observed(mode));
    if (!automatic && *mode == 1.0) {
      if (!target) return std::nullopt;
      std::optional<double> value = device.number(target_key_name);
      // A target outside 0..kMaxRpm counts as a bad read, not as a target still settling.
      if (!value || !std::isfinite(*value) || *value < 0.0 || *value > kMaxRpm) {
        return read_failure(device, target_key_name, value);
      }
      if (std::fabs(*value - static_cast<double>(*target)) <= kTargetTolerance) return std::nullopt;
      last = fmt::format("key={} expected={} observed={} modeKey={} modeObserved=1",
                         target_key_name, *target, observed(value), mode_key_name);
    }

    const double now = clock.now();
    // Checked only after a read, so at least one read happens even past the deadline. Each sleep
    // asks for no more than the time left before settle_deadline.
    if (waits_left == 0 || settle_deadline - now <= 0.0) break;
    --waits_left;
    clock.sleep(std::min(settle_deadline - now, kPollInterval));
  }
  return fmt::format(
      "stage=settle-timeout {}; write acknowledged, state did not settle (read-only wait <=1.5s)",
      last);
}

}  // namespace vesk::fan
