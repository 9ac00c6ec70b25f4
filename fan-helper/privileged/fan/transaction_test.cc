/*
 * Pins the transaction's behaviour on a MemoryDevice and a ScriptedClock: exact device call traces
 * and write lists, the outcome messages of success, refusal, failure with rollback, and recovery,
 * and the time spent sleeping. FanTransactionTest drives perform() through a fixture whose
 * change_trace() drops the inventory's reads, so expectations begin with the change itself.
 * Failures are provoked by device hooks: on_write callbacks that alter keys or advance the clock,
 * scripted readings, lagging or refused writes and failing reads. FanTransactionHelpersTest and
 * FanConfirmTest call writable_mode, read_failure and confirm directly, outside perform().
 */
#include "privileged/fan/transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "privileged/fan/testing/memory_device.h"
#include "privileged/fan/testing/scripted_clock.h"

namespace vesk::fan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemoryDevice;
using testing::ScriptedClock;

// The suffix a settle timeout appends; 1.5s is kSettleWait.
constexpr const char* kSettled =
    "; write acknowledged, state did not settle (read-only wait <=1.5s)";

class FanTransactionTest : public ::testing::Test {
 protected:
  // Gives every fan the same range, mode and target, and remembers the count so change_trace knows
  // how many inventory calls to skip.
  void install_fans(unsigned count, double min, double max, double mode, double target = 1800) {
    device.set("FNum", count);
    for (unsigned i = 0; i < count; ++i) device.set_fan(i, target, min, max, target, mode);
    fans_ = count;
  }

  Outcome set_speed(int index, std::uint32_t rpm) {
    return perform(device, clock, FanRequest{.index = index, .target = Rpm{rpm}});
  }
  Outcome return_to_automatic(int index) {
    return perform(device, clock, FanRequest{.index = index, .target = Automatic{}});
  }

  // The device calls after the inventory's.
  std::vector<std::string> change_trace() const {
    std::vector<std::string> all = device.trace();
    // The inventory reads FNum once and five keys per fan, so with two fans 11 calls are skipped.
    // A shorter trace, as after an early refusal, gives an empty list.
    std::size_t inventory_calls = 1 + 5 * fans_;
    if (all.size() < inventory_calls) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(inventory_calls), all.end()};
  }

  static Outcome failed(std::string message) { return Outcome{false, std::move(message)}; }
  static Outcome applied(std::string message) { return Outcome{true, std::move(message)}; }

  MemoryDevice device;
  ScriptedClock clock;

 private:
  unsigned fans_ = 0;
};

// Per fan: a mode read, the write of 1 and its confirm; then a fresh mode read right before the
// target write, and a confirm of mode and target. A group read-back of every fan follows. The
// device shows writes at once, so nothing sleeps.
TEST_F(FanTransactionTest, SetsAllFansInTheFixedWriteOrder) {
  install_fans(2, 1200, 6000, 0);
  EXPECT_EQ(set_speed(kAllFans, 2000), applied("all fans target applied: 2000 RPM"));
  EXPECT_THAT(change_trace(),
              ElementsAre("read F0Md", "write F0Md=1", "read F0Md",  // mode 1, confirmed
                          "read F0Md", "write F0Tg=2000", "read F0Md", "read F0Tg",  // target
                          "read F1Md", "write F1Md=1", "read F1Md",                  //
                          "read F1Md", "write F1Tg=2000", "read F1Md", "read F1Tg",  //
                          "read F0Md", "read F0Tg", "read F1Md", "read F1Tg"));      // group
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(FanTransactionTest, ClampsIntoTheFansRangeSilently) {
  struct Row {
    const char* name;
    std::uint32_t requested;
    const char* message;
    const char* write;
  };
  // The target is clamped into [min, max] without a failure: 20000 becomes 6000 and 500 becomes
  // 1200.
  for (const Row& row : {Row{"above max", 20000, "fan 0 target applied: 6000 RPM", "F0Tg=6000"},
                         Row{"below min", 500, "fan 0 target applied: 1200 RPM", "F0Tg=1200"},
                         Row{"inside", 3333, "fan 0 target applied: 3333 RPM", "F0Tg=3333"}}) {
    SCOPED_TRACE(row.name);
    // Fresh device per row; the fixture clock carries on across rows.
    device = MemoryDevice();
    install_fans(2, 1200, 6000, 0);
    EXPECT_EQ(set_speed(0, row.requested), applied(row.message));
    EXPECT_THAT(device.writes(), ElementsAre("F0Md=1", row.write));
  }
}

// The common range runs from the highest min to the lowest max: mins 1200 and 2500 with maxes 5000
// and 6000 give 2500 to 5000, so 1000 becomes 2500 and 9000 becomes 5000.
TEST_F(FanTransactionTest, CommonRangeOfAllFansBoundsTheTarget) {
  install_fans(2, 1200, 6000, 0);
  device.set("F1Mn", 2500);
  device.set("F0Mx", 5000);
  EXPECT_EQ(set_speed(kAllFans, 1000), applied("all fans target applied: 2500 RPM"));
  device = MemoryDevice();
  install_fans(2, 1200, 6000, 0);
  device.set("F0Mx", 5000);
  EXPECT_EQ(set_speed(kAllFans, 9000), applied("all fans target applied: 5000 RPM"));
}

TEST_F(FanTransactionTest, ManualFanKeepsItsModeAndOnlyGetsTheTarget) {
  install_fans(1, 1200, 6000, 1, 3000);
  EXPECT_EQ(set_speed(0, 2500), applied("fan 0 target applied: 2500 RPM"));
  // The first read finds mode 1, so no mode write is made; the second is the check right before
  // the target write.
  EXPECT_THAT(change_trace(), ElementsAre("read F0Md", "read F0Md", "write F0Tg=2500", "read F0Md",
                                          "read F0Tg", "read F0Md", "read F0Tg"));
}

TEST_F(FanTransactionTest, AutomaticFanAskedForAutomaticIsOnlyConfirmed) {
  install_fans(2, 1200, 6000, 0);
  EXPECT_EQ(return_to_automatic(0), applied("fan 0 returned to automatic"));
  // One read finds mode 0 and writes nothing; one group read confirms.
  EXPECT_THAT(change_trace(), ElementsAre("read F0Md", "read F0Md"));
}

TEST_F(FanTransactionTest, ReturnsOnlyManualFansToAutomaticThenConfirmsAll) {
  install_fans(2, 1200, 6000, 0);
  device.set("F0Md", 1);
  EXPECT_EQ(return_to_automatic(kAllFans), applied("all fans returned to automatic"));
  // F1 is already automatic, so it is read once and not written; the group read covers both fans.
  EXPECT_THAT(change_trace(), ElementsAre("read F0Md", "write F0Md=0", "read F0Md", "read F1Md",
                                          "read F0Md", "read F1Md"));
}

TEST_F(FanTransactionTest, SystemManagedModeAfterAutomaticWriteCountsAsAutomatic) {
  install_fans(1, 1200, 6000, 1, 3000);
  // Mode 3 appears in place of the written 0; it is accepted on the first read, so nothing sleeps.
  device.on_write([](MemoryDevice& smc, std::string_view key, double value) {
    if (key == "F0Md" && value == 0) smc.set("F0Md", 3);
  });
  EXPECT_EQ(return_to_automatic(0), applied("fan 0 returned to automatic"));
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(FanTransactionTest, RefusesWithoutWriting) {
  struct Row {
    const char* name;
    std::function<void(MemoryDevice&)> arrange;
    FanRequest request;
    const char* message;
  };
  // Each row refuses before any write: a bad request, a mode other than 0 or 1 on a selected fan,
  // a manual fan whose previous target is below 500 or outside its range, a missing fan, no common
  // range, or unusable inventory data. Index 4 is refused as a request, while index 3 is refused
  // only because this two-fan machine lacks fan 3.
  const Row rows[] = {
      {"index out of range",
       [](MemoryDevice&) {},
       {.index = 4, .target = Automatic{}},
       "invalid fan request; no writes performed"},
      {"index below -1",
       [](MemoryDevice&) {},
       {.index = -2, .target = Rpm{2000}},
       "invalid fan request; no writes performed"},
      {"target below 500",
       [](MemoryDevice&) {},
       {.index = 0, .target = Rpm{499}},
       "invalid fan request; no writes performed"},
      {"target above 20000",
       [](MemoryDevice&) {},
       {.index = 0, .target = Rpm{20001}},
       "invalid fan request; no writes performed"},
      {"system-managed mode",
       [](MemoryDevice& d) { d.set("F0Md", 3); },
       {.index = 0, .target = Rpm{2000}},
       "system-managed or unknown fan mode; no writes performed"},
      {"unknown mode 2 on another fan of all",
       [](MemoryDevice& d) { d.set("F1Md", 2); },
       {.index = kAllFans, .target = Automatic{}},
       "system-managed or unknown fan mode; no writes performed"},
      {"unreadable mode",
       [](MemoryDevice& d) { d.fail_reads("F0Md", "key=F0Md gone"); },
       {.index = 0, .target = Automatic{}},
       "system-managed or unknown fan mode; no writes performed"},
      {"manual target below 500",
       [](MemoryDevice& d) { d.set_fan(0, 400, 300, 6000, 400, 1); },
       {.index = 0, .target = Rpm{2000}},
       "invalid previous fan target; no writes performed"},
      {"manual target below min",
       [](MemoryDevice& d) { d.set_fan(0, 1000, 1200, 6000, 1000, 1); },
       {.index = 0, .target = Automatic{}},
       "invalid previous fan target; no writes performed"},
      {"manual target above max",
       [](MemoryDevice& d) { d.set_fan(1, 6500, 1200, 6000, 6500, 1); },
       {.index = kAllFans, .target = Rpm{2000}},
       "invalid previous fan target; no writes performed"},
      {"no such fan",
       [](MemoryDevice&) {},
       {.index = 3, .target = Rpm{2000}},
       "fan index does not exist; no writes performed"},
      {"no common range",
       [](MemoryDevice& d) {
         // Fan 1's 6500 to 7000 does not overlap fan 0's 1200 to 6000: the highest min, 6500,
         // exceeds the lowest max, 6000.
         d.set("F1Mn", 6500);
         d.set("F1Mx", 7000);
       },
       {.index = kAllFans, .target = Rpm{3000}},
       "no common fan RPM range; no writes performed"},
      {"unreadable maximum with text",
       [](MemoryDevice& d) { d.fail_reads("F1Mx", "stage=read key=F1Mx smcResult=0x84"); },
       {.index = 0, .target = Rpm{2000}},
       "stage=read key=F1Mx smcResult=0x84; no writes performed"},
      {"unreadable fan count with text",
       [](MemoryDevice& d) { d.fail_reads("FNum", "stage=open key=FNum"); },
       {.index = 0, .target = Rpm{2000}},
       "stage=open key=FNum; no writes performed"},
      {"no fans",
       [](MemoryDevice& d) { d.set("FNum", 0); },
       {.index = 0, .target = Rpm{2000}},
       "incomplete fan data; no writes performed"},
      {"five fans",
       [](MemoryDevice& d) { d.set("FNum", 5); },
       {.index = 0, .target = Rpm{2000}},
       "incomplete fan data; no writes performed"},
      {"maximum below 500",
       [](MemoryDevice& d) { d.set("F1Mx", 400); },
       {.index = 0, .target = Rpm{2000}},
       "incomplete fan data; no writes performed"},
      {"unreadable maximum without text",
       [](MemoryDevice& d) { d.fail_reads("F1Mx"); },
       {.index = 0, .target = Rpm{2000}},
       "incomplete fan data; no writes performed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row builds its own device and clock: two automatic fans at 1800 RPM within 1200 to
    // 6000, then the row's change.
    MemoryDevice smc;
    smc.set("FNum", 2);
    smc.set_fan(0, 1800, 1200, 6000, 1800, 0);
    smc.set_fan(1, 1800, 1200, 6000, 1800, 0);
    row.arrange(smc);
    ScriptedClock time;
    EXPECT_EQ(perform(smc, time, row.request), failed(row.message));
    EXPECT_THAT(smc.writes(), IsEmpty());
  }
}

// Index 7 is refused before the device is read or the clock is asked for the time.
TEST_F(FanTransactionTest, InvalidRequestTouchesNeitherDeviceNorClock) {
  install_fans(1, 1200, 6000, 0);
  EXPECT_EQ(perform(device, clock, FanRequest{.index = 7, .target = Automatic{}}),
            failed("invalid fan request; no writes performed"));
  EXPECT_THAT(device.trace(), IsEmpty());
  EXPECT_EQ(clock.now_calls(), 0);
}

// 2001 against 2000 is within kTargetTolerance of 1, so the first read counts as reached.
TEST_F(FanTransactionTest, TargetWithinOneRpmIsReached) {
  install_fans(1, 1200, 6000, 0);
  device.on_write([](MemoryDevice& smc, std::string_view key, double) {
    if (key == "F0Tg") smc.set("F0Tg", 2001);
  });
  EXPECT_EQ(set_speed(0, 2000), applied("fan 0 target applied: 2000 RPM"));
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

// 1998 is 2 RPM off, so the confirmation polls until kSettleWait runs out and reports the last
// reading.
TEST_F(FanTransactionTest, TargetTwoRpmOffTimesOutWithTheLastObservation) {
  install_fans(1, 1200, 6000, 0);
  device.on_write([](MemoryDevice& smc, std::string_view key, double) {
    if (key == "F0Tg") smc.set("F0Tg", 1998);
  });
  EXPECT_EQ(set_speed(0, 2000),
            failed(std::string("F0 readback failed: stage=settle-timeout key=F0Tg expected=2000 "
                               "observed=1998 modeKey=F0Md modeObserved=1") +
                   kSettled + "; rollback=ok"));
  // The rollback returned the previously automatic fan to mode 0.
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=1", "F0Tg=2000", "F0Md=0"));
  EXPECT_EQ(device.value("F0Md"), 0);
}

// A mode write that never shows: the confirmation reads 31 times with 30 sleeps of 0.05s, 1.5s in
// all. Trace entries 0 and 1 are writable_mode's read and the write, 2 to 32 are the confirmation,
// and 33 begins the rollback.
TEST_F(FanTransactionTest, ManualModeThatNeverShowsTimesOutAfterThirtyWaits) {
  install_fans(1, 1200, 6000, 0);
  device.lag_writes("F0Md", MemoryDevice::kNever);
  EXPECT_EQ(set_speed(0, 2000),
            failed(std::string("F0 mode readback failed: stage=settle-timeout key=F0Md expected=1 "
                               "observed=0") +
                   kSettled + "; rollback=ok"));
  std::vector<std::string> trace = change_trace();
  // writable_mode, the write, then 31 reads of the confirmation.
  ASSERT_GE(trace.size(), 35u);
  EXPECT_EQ(std::count(trace.begin() + 2, trace.begin() + 33, "read F0Md"), 31);
  // The rollback starts right after.
  EXPECT_EQ(trace[33], "read F0Md");
  EXPECT_EQ(trace[34], "write F0Md=0");
  ASSERT_EQ(clock.sleeps().size(), 30u);
  for (double sleep : clock.sleeps()) EXPECT_NEAR(sleep, 0.05, 1e-9);
}

// Mode 2 appearing during the confirmation ends it at the first read; mode 2 is never written
// over, so rollback and recovery both report failure.
TEST_F(FanTransactionTest, UnsupportedModeDuringConfirmationFailsAtOnce) {
  install_fans(1, 1200, 6000, 0);
  device.on_write([](MemoryDevice& smc, std::string_view key, double value) {
    if (key == "F0Md" && value == 1) smc.set("F0Md", 2);
  });
  EXPECT_EQ(set_speed(0, 2000),
            failed("F0 mode readback failed: stage=mode-changed key=F0Md expected=1 observed=2; "
                   "no unsupported-mode writes; rollback=failed; automatic-recovery=failed; fan "
                   "states require attention"));
  EXPECT_THAT(clock.sleeps(), IsEmpty());
  // Mode 2 is never written over.
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=1"));
}

TEST_F(FanTransactionTest, ModeChangedBeforeTheChangeBegins) {
  install_fans(1, 1200, 6000, 0);
  // The failure comes after the inventory passed, so the message ends in rollback=ok rather than
  // the refusal suffix, although nothing was written.
  device.script_readings("F0Md", {0, 5});  // the inventory's read, then the change's
  EXPECT_EQ(set_speed(0, 2000),
            failed("F0 mode changed failed: stage=mode-changed key=F0Md expected=0|1 observed=5; "
                   "no unsupported-mode writes; rollback=ok"));
  EXPECT_THAT(device.writes(), IsEmpty());
}

TEST_F(FanTransactionTest, ModeDroppedBeforeTheTargetWriteIsNeverWrittenOver) {
  install_fans(1, 1200, 6000, 1, 3000);
  // Inventory, first writable_mode: manual; right before the target: automatic.
  device.script_readings("F0Md", {1, 1, 0});
  // Only the check right before the target write sees 0, so F0Tg=2000 is never written.
  EXPECT_EQ(set_speed(0, 2000),
            failed("F0 mode changed failed: key=F0Md expected=1 observed=0; rollback=ok"));
  // The rollback finds mode 1 again and puts the old target back.
  EXPECT_THAT(device.writes(), ElementsAre("F0Tg=3000"));
}

TEST_F(FanTransactionTest, UnreadableModeUsesTheDeviceTextWhenItNamesTheKey) {
  install_fans(1, 1200, 6000, 0);
  // Only the first read after the mode write fails; its text names F0Md, so it is quoted as the
  // failure detail.
  device.on_write([](MemoryDevice& smc, std::string_view key, double value) {
    if (key == "F0Md" && value == 1)
      smc.fail_next_reads("F0Md", 1, "stage=read key=F0Md smcResult=0x85");
  });
  EXPECT_EQ(set_speed(0, 2000),
            failed("F0 mode readback failed: stage=read key=F0Md smcResult=0x85; rollback=ok"));
}

TEST_F(FanTransactionTest, RefusedWritesReportTheDeviceTextOrAFixedSentence) {
  struct Row {
    const char* name{};
    const char* key{};
    std::optional<std::string> text;
    const char* message{};
  };
  for (const Row& row : {
           Row{"target refused silently", "F0Tg", std::nullopt,
               "F0 target failed: SMC write failed without diagnostic details; rollback=ok"},
           Row{"target refused with text", "F0Tg", "stage=write key=F0Tg smcResult=0x86",
               "F0 target failed: stage=write key=F0Tg smcResult=0x86; rollback=ok"},
           // The rollback's own write of mode 0 is refused too, so the
           // recovery checks the fan, which never left mode 0.
           Row{"mode refused", "F0Md", "stage=write key=F0Md smcResult=0x86",
               "F0 mode failed: stage=write key=F0Md smcResult=0x86; rollback=failed; "
               "automatic-recovery=ok"},
       }) {
    SCOPED_TRACE(row.name);
    device = MemoryDevice();
    install_fans(1, 1200, 6000, 0);
    device.refuse_writes(row.key, row.text);
    EXPECT_EQ(set_speed(0, 2000), failed(row.message));
    // In every row fan 0 ends in mode 0, whether the rollback or the recovery brought it there.
    EXPECT_EQ(device.value("F0Md"), 0);
  }
}

TEST_F(FanTransactionTest, GroupReadBackCatchesAFanThatDriftedAndRollsAllBack) {
  install_fans(2, 1200, 6000, 0);
  // Writing F1Tg moves F0Tg after F0 was already confirmed, so only the group read-back sees the
  // change; the rollback then writes F1 before F0.
  device.on_write([](MemoryDevice& smc, std::string_view key, double) {
    if (key == "F1Tg") smc.set("F0Tg", 2500);
  });
  EXPECT_EQ(set_speed(kAllFans, 2000),
            failed(std::string("F0 group readback failed: stage=settle-timeout key=F0Tg "
                               "expected=2000 observed=2500 modeKey=F0Md modeObserved=1") +
                   kSettled + "; rollback=ok"));
  EXPECT_THAT(device.writes(),
              ElementsAre("F0Md=1", "F0Tg=2000", "F1Md=1", "F1Tg=2000", "F1Md=0", "F0Md=0"));
}

TEST_F(FanTransactionTest, AutomaticModeThatNeverShowsRestoresTheManualTarget) {
  install_fans(1, 1200, 6000, 1, 3000);
  // The write of mode 0 never shows, so the fan still reads manual and the rollback puts its old
  // 3000 target back.
  device.lag_writes("F0Md", MemoryDevice::kNever);
  EXPECT_EQ(return_to_automatic(0),
            failed(std::string("F0 readback failed: stage=settle-timeout key=F0Md expected=0|3 "
                               "observed=1") +
                   kSettled + "; rollback=ok"));
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=0", "F0Tg=3000"));
}

TEST_F(FanTransactionTest, PrimaryDeadlineStopsBeforeTheNextFan) {
  install_fans(2, 1200, 6000, 0);
  device.on_write([this](MemoryDevice&, std::string_view key, double) {
    // Advancing 8 s puts the clock at least kPrimaryBudget past the start, where no fan step may
    // begin, so F1 is never started and only F0 is rolled back.
    if (key == "F0Tg") clock.advance(8.0);
  });
  EXPECT_EQ(set_speed(kAllFans, 2000),
            failed("F1 deadline failed: primary operation budget exhausted; rollback=ok"));
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=1", "F0Tg=2000", "F0Md=0"));
}

TEST_F(FanTransactionTest, PrimaryDeadlineStopsBeforeTheTargetWrite) {
  install_fans(1, 1200, 6000, 0);
  device.on_write([this](MemoryDevice&, std::string_view key, double) {
    // Nine seconds pass at the mode write, so the target write is not attempted and the rollback
    // writes mode 0 back.
    if (key == "F0Md") clock.advance(9.0);
  });
  EXPECT_EQ(set_speed(0, 2000),
            failed("F0 deadline failed: primary operation budget exhausted; rollback=ok"));
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=1", "F0Md=0"));
}

TEST_F(FanTransactionTest, ConfirmationNeverWaitsPastThePrimaryDeadline) {
  install_fans(1, 1200, 6000, 0);
  device.lag_writes("F0Md", MemoryDevice::kNever);
  double confirm_started = 0;
  // The confirmation may sleep only up to the primary deadline: if it starts at 7.6, the sleeps
  // add up to 0.4, eight polls of 0.05 s, and the bound of nine allows one more for rounding.
  device.on_write([&](MemoryDevice&, std::string_view key, double value) {
    if (key == "F0Md" && value == 1) {
      clock.advance(7.6);
      confirm_started = clock.time();
    }
  });
  Outcome outcome = set_speed(0, 2000);
  EXPECT_THAT(outcome.message,
              ::testing::StartsWith("F0 mode readback failed: stage=settle-timeout"));
  double waited = std::accumulate(clock.sleeps().begin(), clock.sleeps().end(), 0.0);
  // Only the confirmation slept before the rollback began; the rollback's
  // own confirmation succeeded without sleeping.
  EXPECT_NEAR(waited, 8.0 - confirm_started, 1e-9);
  EXPECT_LE(clock.sleeps().size(), 8u + 1u);
}

TEST(FanTransactionHelpersTest, WritableModeAcceptsOnlyManualAndAutomatic) {
  struct Row {
    const char* name;
    std::optional<double> reading;
    std::expected<std::uint8_t, std::string> result;
  };
  // Only 0 and 1 pass; 3 and 0.5 are readable but unsupported, while NaN and a missing key count
  // as read failures.
  const Row rows[] = {
      {"automatic", 0, 0},
      {"manual", 1, 1},
      {"system-managed", 3,
       std::unexpected("stage=mode-changed key=F2Md expected=0|1 observed=3; no unsupported-mode "
                       "writes")},
      {"fraction", 0.5,
       std::unexpected("stage=mode-changed key=F2Md expected=0|1 observed=0.5; no "
                       "unsupported-mode writes")},
      {"NaN", std::nan(""), std::unexpected("stage=read key=F2Md observed=NaN")},
      {"unreadable", std::nullopt, std::unexpected("stage=read key=F2Md observed=unavailable")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryDevice device;
    if (row.reading) device.set("F2Md", *row.reading);
    EXPECT_EQ(Transaction::writable_mode(device, "F2Md"), row.result);
  }
}

TEST(FanTransactionHelpersTest, ReadFailureQuotesOnlyTextsAboutTheKey) {
  struct Row {
    const char* name{};
    std::optional<std::string> device_text;
    std::optional<double> reading;
    const char* text{};
  };
  for (const Row& row : {
           Row{"names the key", "stage=read key=F0Tg iokit=0x2 smcResult=0x84", std::nullopt,
               "stage=read key=F0Tg iokit=0x2 smcResult=0x84"},
           Row{"names another key", "stage=read key=F1Tg", std::nullopt,
               "stage=read key=F0Tg observed=unavailable"},
           Row{"no text, unusable value", std::nullopt, 25000.0,
               "stage=read key=F0Tg observed=25000"},
           Row{"no text, infinite", std::nullopt, -INFINITY, "stage=read key=F0Tg observed=-inf"},
       }) {
    SCOPED_TRACE(row.name);
    MemoryDevice device;
    // Reading X through fail_reads hands the device the row's diagnostic text before read_failure
    // runs; that text is quoted only when it names F0Tg.
    device.fail_reads("X", row.device_text);
    device.number("X");
    EXPECT_EQ(Transaction::read_failure(device, "F0Tg", row.reading), row.text);
  }
}

class FanConfirmTest : public ::testing::Test {
 protected:
  // Runs confirm on a Transaction that selects only the fixture's fan 1, with a transaction
  // deadline of 12 and the given confirmation deadline.
  std::optional<std::string> confirm(std::optional<std::uint32_t> target, bool automatic,
                                     double deadline) {
    Transaction tx{
        .selected = {fan}, .touched = {}, .device = device, .clock = clock, .deadline = 12};
    return tx.confirm(fan, target, automatic, deadline);
  }

  Fan fan{.actual = 2000, .min = 1200, .max = 6000, .target = 2000, .index = 1, .mode = 1};
  MemoryDevice device;
  ScriptedClock clock;
};

TEST_F(FanConfirmTest, ReadsOnceWhenTheStateIsAlreadyThere) {
  device.set("F1Md", 1);
  device.set("F1Tg", 2000);
  // Mode 1 and target 2000 already hold, so confirm reads each once and never sleeps.
  EXPECT_EQ(confirm(2000u, false, 8), std::nullopt);
  EXPECT_THAT(device.trace(), ElementsAre("read F1Md", "read F1Tg"));
}

TEST_F(FanConfirmTest, PollsUntilALaggingReadBackArrives) {
  device.set("F1Md", 0);
  // The write of 1 shows only after three stale reads, so confirm reads four times with three
  // sleeps; clear_log drops the setup write from the trace.
  device.lag_writes("F1Md", 3);
  device.write("F1Md", 1);
  device.clear_log();
  EXPECT_EQ(confirm(std::nullopt, false, 8), std::nullopt);
  EXPECT_EQ(device.trace().size(), 4u);
  EXPECT_THAT(clock.sleeps(), ElementsAre(0.05, 0.05, 0.05));
}

TEST_F(FanConfirmTest, AtLeastOneReadEvenPastTheDeadline) {
  // Starting at 20, past deadline 8, confirm still reads once and fails without sleeping.
  clock.advance(20);
  device.set("F1Md", 0);
  EXPECT_EQ(confirm(std::nullopt, false, 8),
            "stage=settle-timeout key=F1Md expected=1 observed=0" + std::string(kSettled));
  EXPECT_THAT(device.trace(), ElementsAre("read F1Md"));
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(FanConfirmTest, ShortDeadlineShortensTheLastSleep) {
  device.set("F1Md", 1);
  // Mode 1 while automatic is expected never settles; the sleeps go 0.05, 0.05, then 0.02, so the
  // clock stops at the 0.12 deadline and not past it.
  EXPECT_TRUE(confirm(std::nullopt, true, 0.12).has_value());
  ASSERT_GE(clock.sleeps().size(), 3u);
  EXPECT_NEAR(clock.sleeps()[2], 0.02, 1e-9);
  EXPECT_NEAR(clock.time(), 0.12, 1e-9);
  EXPECT_LE(clock.time(), 0.12);
}

TEST_F(FanConfirmTest, NanDeadlineStillBoundsTheWait) {
  device.set("F1Md", 0);
  // Every comparison with NaN is false, yet the wait still ends after kMaxPollWaits sleeps, at
  // kSettleWait.
  EXPECT_TRUE(confirm(std::nullopt, false, std::nan("")).has_value());
  EXPECT_EQ(clock.sleeps().size(), 30u);
  EXPECT_NEAR(clock.time(), 1.5, 1e-9);
}

TEST_F(FanConfirmTest, ReportsUnusableReadings) {
  struct Row {
    const char* name{};
    double mode{};
    std::optional<double> target;
    bool automatic{};
    const char* text{};
  };
  // Unsupported modes fail at once; a NaN mode, a target of 20000.5 or -1, and a missing target
  // key are reported as read failures.
  for (const Row& row : {
           Row{"unknown mode while returning to automatic", 2, std::nullopt, true,
               "stage=mode-changed key=F1Md expected=0|3 observed=2; no unsupported-mode writes"},
           Row{"system-managed while manual expected", 3, std::nullopt, false,
               "stage=mode-changed key=F1Md expected=1 observed=3; no unsupported-mode writes"},
           Row{"NaN mode", std::nan(""), std::nullopt, false, "stage=read key=F1Md observed=NaN"},
           Row{"target out of range", 1, 20000.5, false, "stage=read key=F1Tg observed=20000.5"},
           Row{"negative target", 1, -1.0, false, "stage=read key=F1Tg observed=-1"},
           Row{"unreadable target", 1, std::nullopt, false,
               "stage=read key=F1Tg observed=unavailable"},
       }) {
    SCOPED_TRACE(row.name);
    device = MemoryDevice();
    device.set("F1Md", row.mode);
    if (row.target) device.set("F1Tg", *row.target);
    EXPECT_EQ(confirm(2000u, row.automatic, 8), row.text);
  }
}

}  // namespace
}  // namespace vesk::fan
