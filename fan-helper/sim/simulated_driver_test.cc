/*
 * Drives SimulatedDriver through the real Smc client, checking log lines, the values kept in the
 * Machine, Smc's error texts and both hooks. The fixture opens one Smc on a two-fan fpe2 machine
 * the first time smc() is called. Tests that need a different driver build their own, against
 * machine_ or a local machine. Faults are declared by appending to machine_.faults, which the
 * driver reads through its borrowed pointer.
 */
#include "sim/simulated_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "privileged/smc/smc.h"

namespace vesk::smc::sim {
namespace {

using ::testing::ElementsAre;

// A two-fan machine behind the real Smc, as the fan helper sees it.
class SimulatedMachine : public ::testing::Test {
 protected:
  SimulatedMachine() : machine_(default_machine(2, "fpe2")) {}

  void declare(Fault fault) { machine_.faults.push_back(std::move(fault)); }
  // Built lazily on the first call, so a test may reassign machine_ before the driver exists;
  // assignment keeps the object's address, which the driver borrows. The change hook records how
  // many log lines exist at that moment. The driver calls it before the log sink, so that count is
  // the index the matching line will get.
  Smc& smc() {
    if (!smc_) {
      driver_ = std::make_unique<SimulatedDriver>(
          &machine_, [this](const std::string& line) { log_.push_back(line); },
          [this] { ++closes_; },
          [this](const std::string& line) { changes_.push_back({line, log_.size()}); });
      auto opened = Smc::open(*driver_);
      EXPECT_TRUE(opened) << opened.error();
      smc_ = std::move(*opened);
    }
    return *smc_;
  }
  // Reads the stored value straight from the machine rather than through the driver, so lags and
  // read faults don't affect it.
  double value(const std::string& key) const { return machine_.keys.at(key).value; }

  Machine machine_;
  std::vector<std::string> log_;
  int closes_ = 0;
  struct Change {
    std::string line;
    std::size_t logged_before = 0;  // log lines at the moment of the change
    bool operator==(const Change&) const = default;
  };
  std::vector<Change> changes_;

 private:
  std::unique_ptr<SimulatedDriver> driver_;
  std::unique_ptr<Smc> smc_;
};

// fpe2 keeps two fraction bits: 2500.25 × 4 = 10001 = 0x2711, so the value comes back exact. The
// key-info call for F0Tg appears only once in the log, even though the key is written and then
// read.
TEST_F(SimulatedMachine, AnswersReadsAndWritesAndLogsEveryCall) {
  EXPECT_EQ(smc().number("FNum"), 2.0);
  EXPECT_TRUE(smc().write("F0Tg", 2500.25));
  EXPECT_EQ(smc().number("F0Tg"), 2500.25);
  EXPECT_EQ(value("F0Tg"), 2500.25);
  EXPECT_THAT(log_, ElementsAre("key-info FNum result=0x00", "read FNum result=0x00 data=02",
                                "key-info F0Tg result=0x00", "write F0Tg result=0x00 data=2711",
                                "read F0Tg result=0x00 data=2711"));
}

// flt is an IEEE float sent low byte first: 2000.0 is 0x44fa0000, which travels as 00 00 fa 44.
TEST_F(SimulatedMachine, FloatSpeedsTravelLittleEndian) {
  machine_ = default_machine(1, "flt ");
  EXPECT_EQ(smc().number("F0Mn"), 1200.0);
  EXPECT_TRUE(smc().write("F0Tg", 2000));
  EXPECT_EQ(log_.back(), "write F0Tg result=0x00 data=0000fa44");
  EXPECT_EQ(value("F0Tg"), 2000.0);
}

// The fixture's own Smc stays open for the whole test. Only the local driver's connection, closed
// when its Smc leaves the block, moves the count to 1.
TEST_F(SimulatedMachine, ClosingTheConnectionCallsTheHookOnce) {
  smc();
  EXPECT_EQ(closes_, 0);
  // The hook is where the machine is saved, so it must run when Smc goes.
  SimulatedDriver driver(&machine_, {}, [this] { ++closes_; });
  {
    auto opened = Smc::open(driver);
    ASSERT_TRUE(opened);
  }
  EXPECT_EQ(closes_, 1);
}

// The log indices trace as follows: 0–1 are FNum's key-info and read, 2–3 F0Md's key-info and
// write, 4 the lagged read, and 5–7 F0Tg's key-info and its two writes (2000 × 4 = 0x1f40 in
// fpe2). Only the accepted writes and the refused write whose once-fault counted down report a
// change.
TEST_F(SimulatedMachine, ReportsEachKeptChangeBeforeItsLogLine) {
  declare({.kind = Fault::Kind::kResult,
           .key = "F0Tg",
           .command = Command::kWrite,
           .result = 0x82,
           .times = 1});
  declare({.kind = Fault::Kind::kResult, .key = "F1Tg", .command = Command::kRead, .result = 0x85});
  declare({.kind = Fault::Kind::kLag, .key = "F0Md", .reads = 2});
  declare({.kind = Fault::Kind::kRefuseWrite, .key = "F1Md"});
  EXPECT_EQ(smc().number("FNum"), 2.0);
  EXPECT_TRUE(smc().write("F0Md", 1));      // kept, though reads lag
  EXPECT_EQ(smc().number("F0Md"), 0.0);     // a lagging read changes nothing kept
  EXPECT_FALSE(smc().write("F0Tg", 2000));  // refused, but the fault counted down
  EXPECT_TRUE(smc().write("F0Tg", 2000));
  EXPECT_FALSE(smc().number("F1Tg"));    // a fault without a count keeps nothing
  EXPECT_FALSE(smc().write("F1Md", 1));  // refused for good: nothing changes
  EXPECT_THAT(changes_, ElementsAre(Change{"write F0Md result=0x00 data=01", 3},
                                    Change{"write F0Tg result=0x82 data=1f40", 6},
                                    Change{"write F0Tg result=0x00 data=1f40", 7}));
  // Each change must come before its own log line, so the line sits exactly at the recorded log
  // size.
  for (const Change& change : changes_) EXPECT_EQ(log_.at(change.logged_before), change.line);
}

// A null machine makes the open fail at its first stage, with no iokit code in the error.
TEST_F(SimulatedMachine, NoMachineMeansNoService) {
  SimulatedDriver driver(nullptr, {});
  auto opened = Smc::open(driver);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "stage=open key=AppleSMC");
}

TEST_F(SimulatedMachine, UnavailableServiceFailsTheOpen) {
  struct Row {
    std::string name;
    Fault fault;
    std::string text;
  };
  // Without has_code the service is simply absent and the error has no iokit part. With has_code
  // the code appears in the error, even when it is 0.
  for (const Row& row : std::vector<Row>{
           {"no service", {.kind = Fault::Kind::kUnavailable}, "stage=open key=AppleSMC"},
           {"open refused",
            {.kind = Fault::Kind::kUnavailable, .code = 0xE00002C1, .has_code = true},
            "stage=open key=AppleSMC iokit=0xe00002c1"},
           {"zero connection",
            {.kind = Fault::Kind::kUnavailable, .code = 0, .has_code = true},
            "stage=open key=AppleSMC iokit=0x00000000"}}) {
    SCOPED_TRACE(row.name);
    Machine machine = default_machine(1, "fpe2");
    machine.faults.push_back(row.fault);
    SimulatedDriver driver(&machine, {});
    auto opened = Smc::open(driver);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), row.text);
  }
}

// Each row fails one read, or one write of 1, and checks Smc's failure text. The stage shows where
// it stopped: key-info for a missing key or a key-info fault, key-info-size for a declared size of
// 33, decode for an unknown type, and encode for a speed declared ui16. Result codes, return codes
// and a reply shorter than 80 bytes fail at read or write.
TEST_F(SimulatedMachine, CallFaultsGiveTheirDiagnostics) {
  struct Row {
    std::string name;
    Fault fault;
    bool write;
    std::string key;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"result on read",
       {.kind = Fault::Kind::kResult, .key = "FNum", .command = Command::kRead, .result = 0x85},
       false,
       "FNum",
       "stage=read key=FNum iokit=0x00000000 smcResult=0x85"},
      {"return code on key-info",
       {.kind = Fault::Kind::kReturn,
        .key = "F0Ac",
        .command = Command::kKeyInfo,
        .code = 0xE00002C1},
       false,
       "F0Ac",
       "stage=key-info key=F0Ac iokit=0xe00002c1 smcResult=0x00"},
      {"short reply",
       {.kind = Fault::Kind::kReplyLength, .key = "F0Ac", .command = Command::kRead, .length = 76},
       false,
       "F0Ac",
       "stage=read key=F0Ac iokit=0x00000000 smcResult=0x00"},
      {"missing key",
       {.kind = Fault::Kind::kMissing, .key = "F0Mx"},
       false,
       "F0Mx",
       "stage=key-info key=F0Mx iokit=0x00000000 smcResult=0x84"},
      {"refused write",
       {.kind = Fault::Kind::kRefuseWrite, .key = "F0Md"},
       true,
       "F0Md",
       "stage=write key=F0Md iokit=0x00000000 smcResult=0x86"},
      {"key of another size",
       {.kind = Fault::Kind::kType, .key = "F0Ac", .type = "fpe2", .size = 33},
       false,
       "F0Ac",
       "stage=key-info-size key=F0Ac bytes=33"},
      {"key of an unknown type",
       {.kind = Fault::Kind::kType, .key = "F0Ac", .type = "ch8*", .size = 2},
       false,
       "F0Ac",
       "stage=decode key=F0Ac bytes=2"},
      {"speed that reads as a ui16",
       {.kind = Fault::Kind::kType, .key = "F0Tg", .type = "ui16", .size = 2},
       true,
       "F0Tg",
       "stage=encode key=F0Tg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedMachine::TearDown();
    // Each row gets a fresh machine, so a fault from the previous row can't linger.
    machine_ = default_machine(2, "fpe2");
    declare(row.fault);
    SimulatedDriver driver(&machine_, {});
    auto opened = Smc::open(driver);
    ASSERT_TRUE(opened);
    Smc& session = **opened;
    bool ok = row.write ? session.write(row.key, 1) : session.number(row.key).has_value();
    EXPECT_FALSE(ok);
    EXPECT_EQ(session.failure(), row.text);
  }
}

// The once-fault fails the first write with 0x82 and leaves the default 1800 stored. The retry
// passes, and times ends at 0. In fpe2, 3000 × 4 = 12000 = 0x2ee0; log_[1] is the write that
// follows F0Tg's key-info.
TEST_F(SimulatedMachine, OnceFaultFiresOnceAndIsSpent) {
  declare({.kind = Fault::Kind::kResult,
           .key = "F0Tg",
           .command = Command::kWrite,
           .result = 0x82,
           .times = 1});
  EXPECT_FALSE(smc().write("F0Tg", 3000));
  EXPECT_EQ(value("F0Tg"), 1800.0);
  EXPECT_TRUE(smc().write("F0Tg", 3000));
  EXPECT_EQ(value("F0Tg"), 3000.0);
  EXPECT_EQ(machine_.faults[0].times, 0);
  EXPECT_EQ(log_[1], "write F0Tg result=0x82 data=2ee0");
}

// With reads = 2, the first two reads after the write still show the old 0; the third read onward
// shows 1.
TEST_F(SimulatedMachine, LaggingKeyShowsTheOldValueForItsReads) {
  declare({.kind = Fault::Kind::kLag, .key = "F0Md", .reads = 2});
  ASSERT_TRUE(smc().write("F0Md", 1));
  EXPECT_EQ(smc().number("F0Md"), 0.0);
  EXPECT_EQ(smc().number("F0Md"), 0.0);
  EXPECT_EQ(smc().number("F0Md"), 1.0);
  EXPECT_EQ(smc().number("F0Md"), 1.0);
}

// A lag with no key applies to every key written. With reads = 1, each key shows its old value
// once (1900 for F1Tg) and then its new one.
TEST_F(SimulatedMachine, LagWithoutAKeyHoldsBackEveryWrittenKey) {
  declare({.kind = Fault::Kind::kLag, .reads = 1});
  ASSERT_TRUE(smc().write("F0Md", 1));
  ASSERT_TRUE(smc().write("F1Tg", 2500));
  EXPECT_EQ(smc().number("F0Md"), 0.0);
  EXPECT_EQ(smc().number("F1Tg"), 1900.0);
  EXPECT_EQ(smc().number("F0Md"), 1.0);
  EXPECT_EQ(smc().number("F1Tg"), 2500.0);
}

// The fault names F1Tg, so writing F0Tg leaves F1Md alone. Writing F1Tg sets that fan's mode to 3,
// while fan 0's mode stays 0.
TEST_F(SimulatedMachine, ModeTurnsAfterAWriteOfTheFansKey) {
  declare({.kind = Fault::Kind::kModeAfterWrite, .key = "F1Tg", .mode = 3, .times = 1});
  ASSERT_TRUE(smc().write("F0Tg", 2000));
  EXPECT_EQ(smc().number("F1Md"), 0.0);
  ASSERT_TRUE(smc().write("F1Tg", 2000));
  EXPECT_EQ(smc().number("F1Md"), 3.0);
  EXPECT_EQ(smc().number("F0Md"), 0.0);
}

// Each read of F0Ac moves it at most 500 rpm toward the target and stops there: 2300, then 2800,
// then 3000 rather than 3300.
TEST_F(SimulatedMachine, ActualFollowsTargetByReads) {
  declare({.kind = Fault::Kind::kFollow, .rpm_per_read = 500});
  ASSERT_TRUE(smc().write("F0Md", 1));
  ASSERT_TRUE(smc().write("F0Tg", 3000));
  EXPECT_EQ(smc().number("F0Ac"), 2300.0);
  EXPECT_EQ(smc().number("F0Ac"), 2800.0);
  EXPECT_EQ(smc().number("F0Ac"), 3000.0);
  // Fan 1 stayed automatic and settles towards its minimum.
  EXPECT_EQ(value("F1Ac"), 1300.0);
}

TEST(SimulatedValues, EncodeAndDecodeEveryType) {
  struct Row {
    std::string type;
    double value;
    std::vector<std::uint8_t> bytes;
  };
  // Integer and fixed-point types are big-endian: ui16 258 is 01 02, sp78 −0.5 is −128/256 as FF
  // 80, and fpe2 500 is 2000 = 07 D0. flt 1500.0 is 0x44bb8000, sent as 00 80 bb 44.
  for (const Row& row : std::vector<Row>{{"ui8 ", 3, {0x03}},
                                         {"ui16", 258, {0x01, 0x02}},
                                         {"ui32", 65538, {0x00, 0x01, 0x00, 0x02}},
                                         {"sp78", -0.5, {0xFF, 0x80}},
                                         {"fpe2", 500, {0x07, 0xD0}},
                                         {"flt ", 1500, {0x00, 0x80, 0xBB, 0x44}}}) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(encode_value(row.type, static_cast<std::uint32_t>(row.bytes.size()), row.value),
              row.bytes);
    EXPECT_EQ(decode_value(row.type, row.bytes), row.value);
  }
  // Out-of-range values clamp (300 in a ui8 gives FF). A size larger than the type pads with zeros
  // after the value. A byte count that doesn't match the type decodes to nothing.
  EXPECT_EQ(encode_value("ui8 ", 1, 300), std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(encode_value("fpe2", 4, 500), (std::vector<std::uint8_t>{0x07, 0xD0, 0, 0}));
  EXPECT_EQ(decode_value("fpe2", std::vector<std::uint8_t>{1}), std::nullopt);
}

}  // namespace
}  // namespace vesk::smc::sim
