/*
 * Drives Transaction::fail directly against a MemoryDevice and a ScriptedClock, so each test can
 * arrange key values and faults, then check the returned line and the exact order of reads and
 * writes. The fixture builds a Transaction from the given selected and touched fans and clears the
 * setup calls from the log. It then fails the transaction at the last touched fan, or at the first
 * selected one when nothing was touched. The clock starts at 0 and the transaction deadline is 12.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "privileged/fan/testing/memory_device.h"
#include "privileged/fan/testing/scripted_clock.h"
#include "privileged/fan/transaction.h"

namespace vesk::fan {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using testing::MemoryDevice;
using testing::ScriptedClock;

// Message tail when both the rollback and the recovery fail, appended after the fixed "F0 readback
// failed: cause" prefix.
constexpr const char* kAttention =
    "; rollback=failed; automatic-recovery=failed; fan states require attention";

// A fan recorded in manual mode 1 whose actual speed equals `target`; the rollback writes that
// target back.
Fan manual_fan(std::uint8_t index, std::uint32_t target) {
  return Fan{
      .actual = target, .min = 1200, .max = 6000, .target = target, .index = index, .mode = 1};
}
Fan automatic_fan(std::uint8_t index) {
  return Fan{.actual = 1800, .min = 1200, .max = 6000, .target = 1800, .index = index, .mode = 0};
}

// A transaction that has begun on `touched` out of `selected`, failing now.
class FanRollbackTest : public ::testing::Test {
 protected:
  Outcome fail_after_touching(std::vector<Fan> selected, std::vector<Fan> touched,
                              std::optional<std::string> detail = "cause") {
    Transaction tx{.selected = std::move(selected),
                   .touched = std::move(touched),
                   .device = device,
                   .clock = clock,
                   .deadline = deadline};
    // Drops the calls made while arranging the device, so trace() and failure_queries() show only
    // what fail() did; the device's last failure text survives this.
    device.clear_log();
    // The fan named in the message; with nothing touched, `selected` must not be empty.
    const Fan at = tx.touched.empty() ? tx.selected.front() : tx.touched.back();
    return tx.fail("readback", at, std::move(detail));
  }

  MemoryDevice device;
  ScriptedClock clock;
  // The transaction deadline handed to fail(); one test sets it to NaN so only the rollback budget
  // bounds the waits.
  double deadline = 12;
};

// With nothing touched, the rollback loop never runs and rolled_back stays true; since a detail is
// given, failure() is never asked.
TEST_F(FanRollbackTest, NothingTouchedMakesNoDeviceCall) {
  EXPECT_EQ(
      fail_after_touching({automatic_fan(0)}, {}, "primary operation budget exhausted"),
      (Outcome{false, "F0 readback failed: primary operation budget exhausted; rollback=ok"}));
  EXPECT_THAT(device.trace(), IsEmpty());
  EXPECT_EQ(device.failure_queries(), 0);
}

TEST_F(FanRollbackTest, DetailComesFromTheCallerThenTheDeviceThenAFixedSentence) {
  struct Row {
    const char* name{};
    std::optional<std::string> detail;
    std::optional<std::string> device_text;
    const char* message{};
  };
  for (const Row& row : {
           Row{"given detail wins", "given", "device text",
               "F0 readback failed: given; rollback=ok"},
           Row{"device text", std::nullopt, "device text",
               "F0 readback failed: device text; rollback=ok"},
           Row{"neither", std::nullopt, std::nullopt,
               "F0 readback failed: SMC write failed without diagnostic details; rollback=ok"},
       }) {
    SCOPED_TRACE(row.name);
    device = MemoryDevice();
    // A fresh device, then one refused write of an unrelated key leaves `device_text` as its
    // failure text. clear_log() keeps that text, so fail() picks it up when no detail is given.
    device.refuse_writes("K", row.device_text);
    device.write("K", 1);
    EXPECT_EQ(fail_after_touching({automatic_fan(0)}, {}, row.detail).message, row.message);
    // failure() is not a logged call, so taking the device text still leaves the trace empty.
    EXPECT_THAT(device.trace(), IsEmpty());
  }
}

TEST_F(FanRollbackTest, ManualFanGetsModeBeforeTargetEachConfirmed) {
  // The fan sits at mode 0 with target 2000, so both the mode and the target have to be restored.
  device.set("F0Md", 0);
  device.set("F0Tg", 2000);
  EXPECT_EQ(fail_after_touching({manual_fan(0, 3000)}, {manual_fan(0, 3000)}).message,
            "F0 readback failed: cause; rollback=ok");
  EXPECT_THAT(device.trace(),
              ElementsAre("read F0Md", "write F0Md=1", "read F0Md",  // mode back, confirmed
                          "read F0Md",                               // mode 1 read again
                          "write F0Tg=3000", "read F0Md", "read F0Tg"));
}

TEST_F(FanRollbackTest, SystemManagedModeIsNeverWrittenOver) {
  struct Row {
    const char* name{};
    Fan previous;
    const char* ending{};
  };
  for (const Row& row : {
           // Mode 3 counts as automatic for a fan that was automatic.
           Row{"was automatic", automatic_fan(0), "; rollback=ok"},
           // A manual fan cannot be put back, and the recovery accepts mode 3.
           Row{"was manual", manual_fan(0, 3000), "; rollback=failed; automatic-recovery=ok"},
       }) {
    SCOPED_TRACE(row.name);
    device = MemoryDevice();
    device.set("F0Md", 3);
    Outcome outcome = fail_after_touching({row.previous}, {row.previous});
    EXPECT_THAT(outcome.message, EndsWith(row.ending));
    EXPECT_THAT(device.writes(), IsEmpty());
  }
}

TEST_F(FanRollbackTest, PutsTheLastTouchedFanBackFirst) {
  device.set("F0Md", 1);
  device.set("F1Md", 1);
  device.set("F0Tg", 2000);
  device.set("F1Tg", 2000);
  // Fan 1 is restored first and only its target is written, because its mode already reads 1; fan
  // 0 then gets mode 0. The message names fan 1, the last fan touched.
  EXPECT_EQ(fail_after_touching({automatic_fan(0), manual_fan(1, 2500)},
                                {automatic_fan(0), manual_fan(1, 2500)})
                .message,
            "F1 readback failed: cause; rollback=ok");
  EXPECT_THAT(device.writes(), ElementsAre("F1Tg=2500", "F0Md=0"));
}

TEST_F(FanRollbackTest, PastTheRestoreDeadlineOnlyTheRecoveryRuns) {
  clock.advance(11);  // rollback deadline 12, restore deadline 10.5
  device.set("F0Md", 1);
  device.set("F1Md", 1);
  device.set("F1Tg", 2000);
  EXPECT_EQ(fail_after_touching({automatic_fan(0), manual_fan(1, 2500)},
                                {automatic_fan(0), manual_fan(1, 2500)})
                .message,
            "F1 readback failed: cause; rollback=failed; automatic-recovery=ok");
  // Both fans fail the restore-deadline check before anything enters auto_written, so the recovery
  // writes mode 0 to each and confirms it within the rollback deadline.
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=0", "F1Md=0"));
  EXPECT_LE(clock.time(), 12.0);
}

TEST_F(FanRollbackTest, RecoveryOnlyWaitsForAFanTheRollbackAlreadyCommanded) {
  device.set("F0Md", 1);
  // Mode 0 shows only after the rollback's confirmation has given up.
  device.lag_writes("F0Md", 40);
  EXPECT_EQ(fail_after_touching({automatic_fan(0)}, {automatic_fan(0)}).message,
            "F0 readback failed: cause; rollback=failed; automatic-recovery=ok");
  // The rollback's write puts fan 0 in auto_written, so the recovery only confirms and does not
  // write mode 0 a second time.
  EXPECT_THAT(device.writes(), ElementsAre("F0Md=0"));
}

TEST_F(FanRollbackTest, RecoveryReturnsUntouchedManualFansToAutomatic) {
  device.set("F0Md", 3);
  device.set("F1Md", 1);
  // Fan 0 at mode 3 fails the rollback as a manual fan and is then skipped by the recovery. Fan 1
  // was selected but never touched, and it still gets mode 0.
  EXPECT_EQ(fail_after_touching({manual_fan(0, 3000), manual_fan(1, 3000)}, {manual_fan(0, 3000)})
                .message,
            "F0 readback failed: cause; rollback=failed; automatic-recovery=ok");
  EXPECT_THAT(device.writes(), ElementsAre("F1Md=0"));
  EXPECT_EQ(device.value("F1Md"), 0);
}

TEST_F(FanRollbackTest, RecoveryFailsWhenAFanCannotBeReadOrCommanded) {
  struct Row {
    const char* name;
    std::function<void(MemoryDevice&)> arrange;
  };
  for (const Row& row : {
           Row{"mode unreadable",
               [](MemoryDevice& d) { d.fail_reads("F0Md", "stage=read key=F0Md"); }},
           Row{"unknown mode", [](MemoryDevice& d) { d.set("F0Md", 2); }},
           Row{"mode write refused",
               [](MemoryDevice& d) {
                 // The refused F0Md=0 is still logged. The recovery finds fan 0 already in
                 // auto_written, so it only confirms, and that confirmation times out.
                 d.set("F0Md", 1);
                 d.refuse_writes("F0Md");
               }},
           Row{"automatic never shows",
               [](MemoryDevice& d) {
                 d.set("F0Md", 1);
                 d.lag_writes("F0Md", MemoryDevice::kNever);
               }},
       }) {
    SCOPED_TRACE(row.name);
    device = MemoryDevice();
    // A fresh clock so each row's waits are measured from 0.
    clock = ScriptedClock();
    row.arrange(device);
    EXPECT_EQ(fail_after_touching({automatic_fan(0)}, {automatic_fan(0)}).message,
              std::string("F0 readback failed: cause") + kAttention);
    // Neither stage ever writes anything but mode 0.
    for (const std::string& write : device.writes()) EXPECT_EQ(write, "F0Md=0");
    // Every wait fits inside the rollback deadline, which is now plus the rollback budget.
    EXPECT_LE(clock.time(), 4.0);
  }
}

TEST_F(FanRollbackTest, RecoveryStartsNoWriteAfterTheRollbackDeadline) {
  device.set("F0Md", 2);
  device.set("F1Md", 1);
  // The third look at the clock, when the recovery reaches fan 1, is past
  // the rollback deadline (now + 4).
  clock.script_steps({0, 0, 5});
  EXPECT_EQ(fail_after_touching({automatic_fan(0), automatic_fan(1)}, {automatic_fan(0)}).message,
            std::string("F0 readback failed: cause") + kAttention);
  EXPECT_THAT(device.writes(), IsEmpty());
  // The rollback reads fan 0 once and fails on mode 2. The recovery reads fan 0 and fails it
  // without consulting the clock, then reads fan 1 and stops at the clock check before any write.
  EXPECT_THAT(device.trace(), ElementsAre("read F0Md", "read F0Md", "read F1Md"));
}

TEST_F(FanRollbackTest, NanDeadlineStillBoundsTheRollback) {
  // With a NaN transaction deadline, fail() takes only now plus the rollback budget. The write
  // never lands, so only those bounded waits run.
  deadline = std::nan("");
  device.set("F0Md", 1);
  device.lag_writes("F0Md", MemoryDevice::kNever);
  EXPECT_THAT(fail_after_touching({automatic_fan(0)}, {automatic_fan(0)}).message,
              EndsWith(kAttention));
  EXPECT_LE(clock.time(), 4.0);
}

}  // namespace
}  // namespace vesk::fan
