/*
 * Table tests for decode, encode and is_writable_key. Each row gives the input and the expected
 * bytes or value, or nothing where the codec must refuse. The rows cover each type's limits, wrong
 * sizes, non-finite floats, fpe2 truncation, float ties and negative zero.
 */
#include "privileged/smc/value_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk::smc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A row with nothing as its value must be refused, because the type is unknown, the byte count is
// wrong or the float is not finite.
TEST(SmcDecode, DecodesEachTypeAtItsSize) {
  struct Row {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    std::optional<double> value;
  };
  // Worked values for the rows below: sp78 28 40 is 10304, and 10304 / 256 is 40.25. 80 00 is
  // -32768 / 256, which is -128. fpe2 FF FF is 65535 quarters, which is 16383.75. Flt 00 80 BB 44,
  // read low byte first, is the float 0x44BB8000, which is 1500.
  const std::vector<Row> rows = {
      {"ui8", kTypeUi8, {0xFF}, 255},
      {"ui16 big-endian", kTypeUi16, {0x01, 0x02}, 258},
      {"ui32 max", kTypeUi32, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
      {"ui32 big-endian", kTypeUi32, {0x00, 0x01, 0x00, 0x02}, 65538},
      {"sp78 negative half", kTypeSp78, {0xFF, 0x80}, -0.5},
      {"sp78 positive", kTypeSp78, {0x28, 0x40}, 40.25},
      {"sp78 most negative", kTypeSp78, {0x80, 0x00}, -128},
      {"fpe2 500", kTypeFpe2, {0x07, 0xD0}, 500},
      {"fpe2 max", kTypeFpe2, {0xFF, 0xFF}, 16383.75},
      {"flt little-endian 1500", kTypeFlt, {0x00, 0x80, 0xBB, 0x44}, 1500},
      {"flt fraction", kTypeFlt, {0x00, 0x00, 0x80, 0x3E}, 0.25},
      {"flt NaN", kTypeFlt, {0x00, 0x00, 0xC0, 0x7F}, std::nullopt},
      {"flt infinity", kTypeFlt, {0x00, 0x00, 0x80, 0x7F}, std::nullopt},
      {"flt minus infinity", kTypeFlt, {0x00, 0x00, 0x80, 0xFF}, std::nullopt},
      {"ui16 with one byte", kTypeUi16, {0x01}, std::nullopt},
      {"fpe2 with four bytes", kTypeFpe2, {0, 0, 0, 0}, std::nullopt},
      {"flt with two bytes", kTypeFlt, {0, 0}, std::nullopt},
      {"unknown type", 0x63683820 /* "ch8 " */, {0x41}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(row.type, row.bytes), row.value);
  }
}

// A row with nothing as its bytes must be refused. Otherwise only the first `size` bytes of the
// encoding are compared.
TEST(SmcEncode, EncodesOrRefusesEachValue) {
  struct Row {
    std::string name;
    std::uint32_t type;
    double value;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Worked encodings for the rows below: fpe2 2000 is 8000 quarters, which is 0x1F40. Flt 2000 is
  // 0x44FA0000, stored low byte first. 16383.76 is above 65535 quarters and so is refused. ui16,
  // sp78 and ui32 decode but never encode.
  const std::vector<Row> rows = {
      {"ui8 one", kTypeUi8, 1.0, std::vector<std::uint8_t>{0x01}},
      {"ui8 zero", kTypeUi8, 0.0, std::vector<std::uint8_t>{0x00}},
      {"ui8 255", kTypeUi8, 255, std::vector<std::uint8_t>{0xFF}},
      {"ui8 not whole", kTypeUi8, 1.5, std::nullopt},
      {"ui8 256", kTypeUi8, 256, std::nullopt},
      {"fpe2 max", kTypeFpe2, 16383.75, std::vector<std::uint8_t>{0xFF, 0xFF}},
      {"fpe2 above max", kTypeFpe2, 16383.76, std::nullopt},
      {"fpe2 truncates toward zero", kTypeFpe2, 1200.3, std::vector<std::uint8_t>{0x12, 0xC1}},
      // 4800.8 quarters: rounding would give 4801 (12 C1).
      {"fpe2 truncates where rounding goes up", kTypeFpe2, 1200.2,
       std::vector<std::uint8_t>{0x12, 0xC0}},
      // 65534.96 quarters: rounding would give the largest value, FF FF.
      {"fpe2 truncates just below the largest", kTypeFpe2, 16383.74,
       std::vector<std::uint8_t>{0xFF, 0xFE}},
      {"fpe2 2000", kTypeFpe2, 2000, std::vector<std::uint8_t>{0x1F, 0x40}},
      {"fpe2 negative zero", kTypeFpe2, -0.0, std::vector<std::uint8_t>{0x00, 0x00}},
      {"flt 2000 little-endian", kTypeFlt, 2000, std::vector<std::uint8_t>{0x00, 0x00, 0xFA, 0x44}},
      {"flt negative zero keeps its sign", kTypeFlt, -0.0,
       std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x80}},
      {"ui8 negative zero", kTypeUi8, -0.0, std::vector<std::uint8_t>{0x00}},
      // 1 + 2^-24 lies exactly between 1 and the next float: ties go to even.
      {"flt tie to even down", kTypeFlt, 1.0 + std::ldexp(1.0, -24),
       std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}},
      // 1 + 3 * 2^-24 lies between two floats; the even one is above.
      {"flt tie to even up", kTypeFlt, 1.0 + 3 * std::ldexp(1.0, -24),
       std::vector<std::uint8_t>{0x02, 0x00, 0x80, 0x3F}},
      {"flt largest float", kTypeFlt, 3.4028234663852886e38,
       std::vector<std::uint8_t>{0xFF, 0xFF, 0x7F, 0x7F}},
      {"flt above largest float", kTypeFlt, 3.4028235e38, std::nullopt},
      {"ui16 not writable", kTypeUi16, 10, std::nullopt},
      {"sp78 not writable", kTypeSp78, 10, std::nullopt},
      {"ui32 not writable", kTypeUi32, 10, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The transform turns a success into its meaningful bytes and leaves a refusal as nothing, so
    // one comparison checks both cases.
    EXPECT_EQ(encode(row.type, row.value).transform([](const Encoded& encoded) {
      return std::vector<std::uint8_t>(encoded.view().begin(), encoded.view().end());
    }),
              row.bytes);
  }
}

// Every writable type must refuse small negatives such as -0.25, NaN and both infinities, because
// these are checked before the type is looked at.
TEST(SmcEncode, RefusesNegativeAndNonFiniteValuesForEveryWritableType) {
  for (std::uint32_t type : {kTypeUi8, kTypeFpe2, kTypeFlt}) {
    for (double value : {-1.0, -0.25, kNaN, kInf, -kInf}) {
      SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << type << " value " << value);
      EXPECT_FALSE(encode(type, value).has_value());
    }
  }
}

TEST(SmcWritableKeys, OnlyModeAndTargetKeysOfFansZeroToThree) {
  for (std::string key : {"F0Md", "F1Md", "F2Md", "F3Md", "F0Tg", "F1Tg", "F2Tg", "F3Tg"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(is_writable_key(key));
  }
  // These keys use a fan number of 4, a different suffix, the wrong case or the wrong length,
  // including an empty key and a five-byte key.
  for (std::string key : {"F0Ac", "F4Tg", "F4Md", "FNum", "F0Mn", "F0Mx", "f0Md", "F0md", "F0Tg ",
                          "F0T", "", "Fa Md"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(is_writable_key(key));
  }
}

}  // namespace
}  // namespace vesk::smc
