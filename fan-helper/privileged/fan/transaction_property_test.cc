// Many transactions against a device with random faults and a clock with
// random steps, checking the invariants that must hold on every path. Each
// run is numbered and draws its faults from its number alone, so a failing
// run prints the number that replays it. VESK_FAN_PROPERTY_RUNS sets how many
// runs (a long run by hand: VESK_FAN_PROPERTY_RUNS=100000) and
// VESK_FAN_PROPERTY_FIRST_RUN the number of the first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "privileged/fan/testing/memory_device.h"
#include "privileged/fan/testing/scripted_clock.h"
#include "privileged/fan/transaction.h"
#include "test-support/has_value.h"

namespace vesk::fan {
namespace {

using testing::MemoryDevice;
using testing::ScriptedClock;

// Returns fallback when the variable is unset or empty; otherwise strtoul's base-10 parse, so text
// without leading digits gives 0, and a run count of 0 runs nothing.
unsigned long environment_number(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoul(text, nullptr, 10);
}

// Checks the length first so the start position text.size() - suffix.size() cannot wrap around for
// a short text.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One randomly built machine, request and fault script.
struct RandomRun {
  // Seeds the generator with the run number alone; every build step draws in a fixed order, so the
  // same number rebuilds the same machine, request and faults.
  explicit RandomRun(std::uint32_t number) : random(number) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(random); }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }

  // Sets up one to four fans with random ranges, modes and targets, and records each fan's
  // starting mode and target for the rollback checks.
  void build_machine() {
    fans = static_cast<unsigned>(between(1, 4));
    // In 3% of machines FNum counts one fan more than was set up.
    device.set("FNum", chance(0.03) ? fans + 1 : fans);
    for (unsigned i = 0; i < fans; ++i) {
      int min = between(0, 3000);
      // max is at least 500 and at least min, so the target range below is never empty: min 2800
      // with a draw of 0 gives max 2800 and target 2800.
      int max = std::max(500, min + between(0, 6000));
      // Mode 0 with chance 0.45, else mode 1 with chance 0.97 of the rest (about 0.53 overall),
      // else mode 2 or 3.
      int mode = chance(0.45) ? 0 : chance(0.97) ? 1 : between(2, 3);
      int target = between(std::max(500, min), max);
      // 3% of fans get a target that may lie outside their range or below 500.
      if (chance(0.03)) target = between(0, 20000);
      device.set_fan(i, target, min, max, target, mode);
      manual_before.push_back(mode == 1);
      target_before.push_back(target);
    }
  }

  void build_request() {
    // Index: all fans with chance 0.4, an existing fan with chance 0.54, else any of 0 to 3, which
    // can exceed the fan count.
    request.index = chance(0.4)   ? kAllFans
                    : chance(0.9) ? between(0, static_cast<int>(fans) - 1)
                                  : between(0, 3);
    if (chance(0.35)) {
      request.target = Automatic{};
    } else {
      request.target = Rpm{static_cast<std::uint32_t>(between(500, 20000))};
    }
  }

  void build_faults() {
    auto key = [&](const char* kind) {
      return fmt_key(static_cast<unsigned>(between(0, static_cast<int>(fans) - 1)), kind);
    };
    // Each fault is drawn on its own and may hit a fan the request does not select; text_or_none
    // decides whether the device attaches diagnostic text.
    if (chance(0.15)) device.refuse_writes(key(chance(0.5) ? "Md" : "Tg"), text_or_none());
    if (chance(0.2))
      device.fail_next_reads(key(chance(0.5) ? "Md" : "Tg"), between(1, 3), text_or_none());
    if (chance(0.05)) device.fail_reads(key("Md"), text_or_none());
    // Delays when a mode write shows up on reads, by a lag of 0 to 40, or one time in ten never.
    if (chance(0.3))
      device.lag_writes(key("Md"), chance(0.1) ? MemoryDevice::kNever : between(0, 40));
    if (chance(0.3))
      device.lag_writes(key("Tg"), chance(0.1) ? MemoryDevice::kNever : between(0, 40));
    if (chance(0.1)) {
      // The machine takes a fan back for itself: the only fault here that
      // changes the device on its own.
      disturbs = true;
      const double flipped = chance(0.5) ? 2 : 3;
      const std::string flipping = key("Md");
      const int after = between(1, 4);
      // count is the callback's own mutable copy, so only the after-th write of any key flips the
      // chosen mode key, and only once.
      device.on_write([flipping, flipped, after, count = 0](MemoryDevice& smc, std::string_view,
                                                            double) mutable {
        if (++count == after) smc.set(flipping, flipped);
      });
    }
    std::vector<double> steps{0.0};  // the first now() is the start
    for (int i = between(0, 40); i > 0; --i) {
      // Mostly steps of 0 to 0.3 s; one in twenty jumps 1 to 9 s, enough to cross kPrimaryBudget
      // within a few calls.
      steps.push_back(chance(0.05) ? between(1, 9) : between(0, 300) / 1000.0);
    }
    clock.script_steps(steps);
  }

  std::optional<std::string> text_or_none() {
    if (chance(0.5)) return std::nullopt;
    return "stage=random key=F9Xx";
  }
  static std::string fmt_key(unsigned index, const char* kind) {
    return fmt::format("F{}{}", index, kind);
  }

  std::mt19937 random;
  MemoryDevice device;
  ScriptedClock clock{100.0};
  FanRequest request;
  unsigned fans = 0;
  std::vector<bool> manual_before;
  std::vector<int> target_before;
  bool disturbs = false;
};

// Checks the device call log and the final device state against the header's invariants; rollback
// and recovery state are checked only when the machine flipped no fan on its own.
void check_invariants(RandomRun& run, const Outcome& outcome, double start) {
  const auto& calls = run.device.calls();
  std::set<unsigned> written_fans;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const MemoryDevice::Call& call = calls[i];
    if (call.kind != MemoryDevice::Call::Kind::kWrite) continue;
    ASSERT_EQ(call.key.size(), 4u) << call.key;
    const std::string kind = call.key.substr(2);
    // Keys are four characters with a single-digit fan index, e.g. "F3Tg" gives fan 3 and kind
    // "Tg".
    const unsigned fan = static_cast<unsigned>(call.key[1] - '0');
    written_fans.insert(fan);
    if (kind == "Md") {
      EXPECT_TRUE(call.value == 0.0 || call.value == 1.0) << "mode write " << call.value;
      continue;
    }
    ASSERT_EQ(kind, "Tg") << "wrote " << call.key;
    // The last call on the fan's mode key before a target write read 1.
    const std::string mode = RandomRun::fmt_key(fan, "Md");
    // Walks back to the last call on this fan's mode key, skipping calls on other keys; e.g. a
    // read of F0Md giving 1 then a write of F0Tg passes, while a write of F0Md just before fails
    // the kNumber check.
    std::size_t j = i;
    while (j > 0 && calls[j - 1].key != mode) --j;
    ASSERT_GT(j, 0u) << "target written before any mode read, call " << i;
    const MemoryDevice::Call& before = calls[j - 1];
    EXPECT_EQ(before.kind, MemoryDevice::Call::Kind::kNumber) << "call " << i;
    EXPECT_EQ(before.reading, 1.0) << "target written after mode " << before.reading.value_or(-1);
  }

  if (ends_with(outcome.message, "; no writes performed")) {
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(written_fans.empty()) << "a refusal wrote";
  }
  // The header's time bound: the transaction budget plus one poll interval plus the clock's
  // stepped() allowance, with 1e-9 for rounding.
  EXPECT_LE(run.clock.time() - start,
            kTransactionBudget + kPollInterval + run.clock.stepped() + 1e-9);

  if (run.disturbs) return;
  if (ends_with(outcome.message, "; rollback=ok")) {
    for (unsigned fan : written_fans) {
      SCOPED_TRACE("fan " + std::to_string(fan));
      std::optional<double> mode = run.device.value(RandomRun::fmt_key(fan, "Md"));
      // Manual fans must be back in mode 1 with their target within 1 RPM; the other written fans
      // must be in mode 0 or 3.
      if (run.manual_before[fan]) {
        EXPECT_EQ(mode, 1.0);
        std::optional<double> target = run.device.value(RandomRun::fmt_key(fan, "Tg"));
        ASSERT_HAS_VALUE(target);
        EXPECT_LE(std::fabs(*target - run.target_before[fan]), 1.0);
      } else {
        EXPECT_TRUE(mode == 0.0 || mode == 3.0) << "mode " << mode.value_or(-1);
      }
    }
  }
  if (ends_with(outcome.message, "; automatic-recovery=ok")) {
    for (unsigned fan = 0; fan < run.fans; ++fan) {
      if (run.request.index != kAllFans && static_cast<unsigned>(run.request.index) != fan)
        continue;
      EXPECT_NE(run.device.value(RandomRun::fmt_key(fan, "Md")), 1.0)
          << "fan " << fan << " left manual";
    }
  }
}

TEST(FanPropertyTest, RandomFaultsNeverBreakTheTransactionsPromises) {
  const unsigned long runs = environment_number("VESK_FAN_PROPERTY_RUNS", 300);
  const unsigned long base =
      environment_number("VESK_FAN_PROPERTY_FIRST_RUN", std::random_device{}());
  // Stops at the first failing run so its replay line is the last one printed.
  for (unsigned long i = 0; i < runs && !::testing::Test::HasFailure(); ++i) {
    const auto number = static_cast<std::uint32_t>(base + i);
    SCOPED_TRACE("replay with VESK_FAN_PROPERTY_FIRST_RUN=" + std::to_string(number) +
                 " VESK_FAN_PROPERTY_RUNS=1");
    RandomRun run(number);
    run.build_machine();
    run.build_request();
    run.build_faults();
    const double start = run.clock.time();
    Outcome outcome = perform(run.device, run.clock, run.request);
    SCOPED_TRACE(outcome.message);
    check_invariants(run, outcome, start);
  }
}

}  // namespace
}  // namespace vesk::fan
