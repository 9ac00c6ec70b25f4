/*
 * Tests inventory and observed against an in-memory device whose trace lists each key read, so a
 * test can check both the result and exactly which reads happened, in order. The inventory tests
 * cover the fan count, the four-fan cap, which failure text is kept, leaving out fans with
 * unusable speeds, rounding and mode parsing. The observed tests check exact texts and a round
 * trip across every decimal magnitude of a double.
 */
#include "privileged/fan/fan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "privileged/fan/testing/memory_device.h"

namespace vesk::fan {
namespace {

using ::testing::ElementsAre;
using testing::MemoryDevice;

// Table-driven tests build a fresh MemoryDevice per row instead of using this one, so no trace or
// failure carries over between rows.
class FanInventoryTest : public ::testing::Test {
 protected:
  // Two healthy fans, the first automatic, the second manual.
  void install_two_fans() {
    device.set("FNum", 2);
    // The arguments are index, actual, min, max, target and mode, as the expected Fan values in
    // the first test show.
    device.set_fan(0, 1800, 1200, 6000, 1800, 0);
    device.set_fan(1, 2500, 1300, 6500, 2500, 1);
  }

  MemoryDevice device;
};

TEST_F(FanInventoryTest, ReadsEveryKeyOfEveryFanInOrder) {
  install_two_fans();
  Inventory result = inventory(device);

  // FNum comes first, then each fan's four speed keys and its mode key; the mode is read only once
  // the speeds have passed.
  EXPECT_THAT(device.trace(), ElementsAre("read FNum", "read F0Ac", "read F0Mn", "read F0Mx",
                                          "read F0Tg", "read F0Md", "read F1Ac", "read F1Mn",
                                          "read F1Mx", "read F1Tg", "read F1Md"));
  EXPECT_EQ(result.count, 2u);
  EXPECT_TRUE(result.complete());
  EXPECT_FALSE(result.failure_text);
  EXPECT_THAT(
      result.fans,
      ElementsAre(
          Fan{.actual = 1800, .min = 1200, .max = 6000, .target = 1800, .index = 0, .mode = 0},
          Fan{.actual = 2500, .min = 1300, .max = 6500, .target = 2500, .index = 1, .mode = 1}));
}

TEST_F(FanInventoryTest, ReadsAtMostFourFansWhateverTheCount) {
  // Six passes the 0..255 check, so count stays 6. Reading stops at kMaxFans, and complete() is
  // false because four fans do not make six.
  device.set("FNum", 6);
  for (unsigned i = 0; i < 6; ++i) device.set_fan(i, 1000, 1000, 5000, 1000, 0);
  Inventory result = inventory(device);

  EXPECT_EQ(result.count, 6u);
  EXPECT_EQ(result.fans.size(), 4u);
  EXPECT_FALSE(result.complete());
  for (const std::string& line : device.trace()) {
    // A line naming F4 would mean the loop went past index 3.
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("F4"))) << line;
  }
}

TEST_F(FanInventoryTest, UnusableFanCountReadsNothingElse) {
  struct Row {
    const char* name;
    double count;
  };
  // Each row fails the whole-number check: 2.5 has a fraction, -1 is below 0, 256 is above 255,
  // and NaN and infinity are not finite. The FNum read itself succeeded, so no failure text is
  // expected.
  for (const Row& row :
       {Row{"fraction", 2.5}, Row{"negative", -1}, Row{"too large", 256}, Row{"NaN", std::nan("")},
        Row{"infinite", std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(row.name);
    MemoryDevice fresh;
    fresh.set("FNum", row.count);
    // A fan is installed so that any read past FNum would show in the trace.
    fresh.set_fan(0, 1000, 1000, 5000, 1000, 0);
    Inventory result = inventory(fresh);
    EXPECT_FALSE(result.count);
    EXPECT_TRUE(result.fans.empty());
    EXPECT_FALSE(result.failure_text);
    EXPECT_THAT(fresh.trace(), ElementsAre("read FNum"));
  }
}

TEST_F(FanInventoryTest, ZeroFansReadsNothingElse) {
  // Zero is a valid count but not a complete inventory, since complete() needs at least one fan;
  // the loop runs no times.
  device.set("FNum", 0);
  Inventory result = inventory(device);
  EXPECT_EQ(result.count, 0u);
  EXPECT_FALSE(result.complete());
  EXPECT_THAT(device.trace(), ElementsAre("read FNum"));
}

TEST_F(FanInventoryTest, UnreadableFanCountKeepsTheDeviceText) {
  // When FNum itself cannot be read, inventory returns at once with the device's own text.
  device.fail_reads("FNum", "stage=read key=FNum iokit=0x1 smcResult=0x84");
  Inventory result = inventory(device);
  EXPECT_FALSE(result.count);
  EXPECT_EQ(result.failure_text, "stage=read key=FNum iokit=0x1 smcResult=0x84");
}

TEST_F(FanInventoryTest, KeepsOnlyTheFirstFailureText) {
  install_two_fans();
  // F0Ac fails first, so its text wins over the later F1Tg failure, and each fan loses one speed
  // and is left out.
  device.fail_reads("F0Ac", "text A");
  device.fail_reads("F1Tg", "text B");
  Inventory result = inventory(device);
  EXPECT_EQ(result.failure_text, "text A");
  EXPECT_TRUE(result.fans.empty());
  // All four speed keys are read even after the first failure; the modes of
  // fans left out are not.
  EXPECT_THAT(device.trace(),
              ElementsAre("read FNum", "read F0Ac", "read F0Mn", "read F0Mx", "read F0Tg",
                          "read F1Ac", "read F1Mn", "read F1Mx", "read F1Tg"));
}

TEST_F(FanInventoryTest, LaterTextIsKeptWhenTheFirstFailureHadNone) {
  install_two_fans();
  // This read fails without any text, so the inventory's text stays empty until the F1Mx failure
  // supplies one.
  device.fail_reads("F0Mn");
  device.fail_reads("F1Mx", "text B");
  EXPECT_EQ(inventory(device).failure_text, "text B");
}

TEST_F(FanInventoryTest, LeavesOutFansWithUnusableSpeeds) {
  struct Row {
    const char* name;
    const char* key;
    double value;
  };
  // Each row breaks one rule for fan 1: max 400 is below 500, min 7000 exceeds max 6500, 20000.4
  // exceeds kMaxRpm before rounding, and -0.5, NaN and infinity are out of range. The reads
  // succeed, so there is no failure text, and the rejected fan's mode is never read.
  for (const Row& row :
       {Row{"maximum below 500", "F1Mx", 400}, Row{"minimum above maximum", "F1Mn", 7000},
        Row{"target above 20000 before rounding", "F1Tg", 20000.4},
        Row{"negative actual", "F1Ac", -0.5}, Row{"NaN minimum", "F1Mn", std::nan("")},
        Row{"infinite target", "F1Tg", std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(row.name);
    MemoryDevice fresh;
    fresh.set("FNum", 2);
    fresh.set_fan(0, 1800, 1200, 6000, 1800, 0);
    fresh.set_fan(1, 2500, 1300, 6500, 2500, 1);
    fresh.set(row.key, row.value);
    Inventory result = inventory(fresh);
    ASSERT_EQ(result.fans.size(), 1u);
    EXPECT_EQ(result.fans[0].index, 0);
    EXPECT_FALSE(result.failure_text);
    EXPECT_FALSE(result.complete());
    EXPECT_THAT(fresh.trace(), ::testing::Not(::testing::Contains("read F1Md")));
  }
}

TEST_F(FanInventoryTest, RoundsSpeedsHalfAwayFromZero) {
  device.set("FNum", 1);
  // std::round takes halves away from zero, giving 1234.5 to 1235, 1199.4 to 1199, 5999.5 to 6000
  // and 19999.6 to 20000. The last passes because the range was checked on 19999.6.
  device.set_fan(0, 1234.5, 1199.4, 5999.5, 19999.6, 1);
  Inventory result = inventory(device);
  ASSERT_EQ(result.fans.size(), 1u);
  EXPECT_EQ(result.fans[0].actual, 1235u);
  EXPECT_EQ(result.fans[0].min, 1199u);
  EXPECT_EQ(result.fans[0].max, 6000u);
  EXPECT_EQ(result.fans[0].target, 20000u);
}

TEST_F(FanInventoryTest, ModeIsAbsentUnlessAWholeNumberUpTo255) {
  struct Row {
    const char* name{};
    std::optional<double> reading;
    std::optional<std::uint8_t> mode;
  };
  for (const Row& row :
       {Row{"unreadable", std::nullopt, std::nullopt}, Row{"fraction", 1.5, std::nullopt},
        Row{"too large", 300, std::nullopt}, Row{"negative", -1, std::nullopt},
        Row{"NaN", std::nan(""), std::nullopt}, Row{"system-managed", 3, 3},
        Row{"largest", 255, 255}, Row{"automatic", 0, 0}}) {
    SCOPED_TRACE(row.name);
    MemoryDevice fresh;
    fresh.set("FNum", 1);
    fresh.set_fan(0, 1800, 1200, 6000, 1800, 0);
    if (row.reading) {
      fresh.set("F0Md", *row.reading);
    } else {
      // inventory reads the mode straight from the device rather than through its failure-keeping
      // reader, so this text is never captured.
      fresh.fail_reads("F0Md", "stage=read key=F0Md");
    }
    Inventory result = inventory(fresh);
    ASSERT_EQ(result.fans.size(), 1u);
    EXPECT_EQ(result.fans[0].mode, row.mode);
    // A failed mode read never supplies the inventory's text.
    EXPECT_FALSE(result.failure_text);
  }
}

TEST(FanObservedTest, WritesTheShortestRoundTripDigitsWithoutExponent) {
  struct Row {
    const char* name;
    std::optional<double> value;
    std::string text;
  };
  // For 1e-7, {fmt} gives "1e-07". The digit 1 sits before the point, so the exponent goes from -1
  // to 0, and "-07" lowers it to -7. With whole_digits at -6, the text is "0.", six zeros and "1".
  // For 2^60, "1.152921504606847e+18" keeps 16 digits with exponent 18, so 19 whole digits get
  // three zeros of padding.
  const Row rows[] = {
      {"whole", 1500.0, "1500"},
      {"half", 0.5, "0.5"},
      {"quarter", 0.25, "0.25"},
      {"fraction and whole part", 1234.5678, "1234.5678"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"negative", -2.5, "-2.5"},
      {"round-trip fraction", 0.1, "0.1"},
      {"no exponent for small values", 1e-7, "0.0000001"},
      {"no exponent for 1e21", 1e21, "1000000000000000000000"},
      // Above 2^53 the exact value of the double has more digits than it
      // takes to read it back; only the round-trip digits are written.
      {"1e23", 1e23, "100000000000000000000000"},
      {"2^60", 1152921504606846976.0, "1152921504606847000"},
      {"float 1e30 from a flt key", static_cast<double>(1e30f), "1000000015047466200000000000000"},
      {"largest finite float", static_cast<double>(std::numeric_limits<float>::max()),
       "34028234663852886" + std::string(22, '0')},
      {"largest finite double", std::numeric_limits<double>::max(),
       "17976931348623157" + std::string(292, '0')},
      {"lowest finite double", std::numeric_limits<double>::lowest(),
       "-17976931348623157" + std::string(292, '0')},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(),
       "0." + std::string(323, '0') + "5"},
      // Either side of where a shortest-digits writer may switch to an
      // exponent, with several digits, negative, and whole with a fraction.
      {"1e15", 1e15, "1000000000000000"},
      {"1e16", 1e16, "10000000000000000"},
      {"1.2345678901234568e17", 123456789012345678.0, "123456789012345680"},
      {"0.0001", 1e-4, "0.0001"},
      {"0.00001", 1e-5, "0.00001"},
      {"negative, several digits, small", -1.234e-6, "-0.000001234"},
      {"whole and fraction", 12345.678, "12345.678"},
      {"seventeen digits", 0.30000000000000004, "0.30000000000000004"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"},
      {"nothing", std::nullopt, "unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(observed(row.value), row.text);
  }
}

// Across every magnitude a double has: never an exponent, at most the 17
// significant digits a double needs, and the text reads back as the same
// number.
TEST(FanObservedTest, ReadsBackAsTheSameDoubleAtEveryMagnitude) {
  // Some products overflow to infinity or underflow to zero at the ends of this range; those are
  // skipped below.
  for (int power = -324; power <= 308; ++power) {
    for (double mantissa : {1.0, 1.2345678901234567, 9.999999999999998, -4.5}) {
      const double value = mantissa * std::pow(10.0, power);
      if (!std::isfinite(value) || value == 0.0) continue;
      const std::string text = observed(value);
      SCOPED_TRACE(text);
      // Only sign, digits and point may appear, so no exponent or letters.
      EXPECT_EQ(text.find_first_not_of("-0123456789."), std::string::npos);
      // Drops the sign, the leading zeros and the point, then the trailing zeros of whole-number
      // padding, leaving only the digits that count toward the 17.
      std::string significant = text.substr(text.find_first_not_of("-0."));
      std::erase(significant, '.');
      significant.erase(significant.find_last_not_of('0') + 1);
      EXPECT_LE(significant.size(), 17u);
      // strtod must give back exactly the same double, not merely a close one.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
    }
  }
}

TEST(FanKeysTest, BuildsKeysFromTheIndex) {
  // The index is written in decimal between the F and the two-letter suffix.
  EXPECT_EQ(actual_key(0), "F0Ac");
  EXPECT_EQ(min_key(1), "F1Mn");
  EXPECT_EQ(max_key(2), "F2Mx");
  EXPECT_EQ(target_key(3), "F3Tg");
  EXPECT_EQ(mode_key(3), "F3Md");
}

}  // namespace
}  // namespace vesk::fan
