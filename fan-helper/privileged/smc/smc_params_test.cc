/*
 * Checks key_code against fixed spellings and edge bytes, and checks the parameter record's byte
 * layout both ways. One test builds a record through the setters and compares all 80 bytes.
 * Another parses raw reply bytes and reads the fields back through the getters.
 */
#include "privileged/smc/smc_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::smc {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;

TEST(SmcKeyCode, ReadsFourCharactersAsBigEndianNumber) {
  struct Row {
    std::string name;
    std::string key;
    std::optional<std::uint32_t> code;
  };
  // The rows cover good keys, wrong lengths, bytes of 0x80 and above, which must be refused, and
  // 0x7F, the highest byte still accepted.
  const std::vector<Row> rows = {
      {"FNum", "FNum", 0x464E756D},
      {"type fpe2", "fpe2", 0x66706532},
      {"type with trailing space", "flt ", 0x666C7420},
      {"three bytes", "F0A", std::nullopt},
      {"five bytes", "F0Acx", std::nullopt},
      {"empty", "", std::nullopt},
      {"byte 0x80", std::string("F0A\x80", 4), std::nullopt},
      {"byte 0xff first",
       std::string("\xff"
                   "0Ac",
                   4),
       std::nullopt},
      {"byte 0x7f is still ASCII", std::string("F0A\x7f", 4), 0x4630417F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(key_code(row.key), row.code);
  }
}

TEST(SmcKeyCode, FourCharCodeInvertsKeyCode) {
  auto chars = four_char_code(0x66706532);
  EXPECT_EQ(std::string(chars.begin(), chars.end()), "fpe2");
}

TEST(SmcParamsRecord, DefaultIsEightyZeroBytes) {
  SmcParams params;
  ASSERT_EQ(params.bytes().size(), 80u);
  EXPECT_THAT(params.bytes(), Each(Eq(0)));
}

TEST(SmcParamsRecord, PutsEveryFieldAtItsOffsetLittleEndian) {
  SmcParams params;
  // key_code("FNum") always succeeds, so value_or(0) only satisfies the optional.
  params.set_key(key_code("FNum").value_or(0));
  params.set_key_info({.size = 0x01020304, .data_type = 0x66706532, .attributes = 0xA1B2C3D4});
  params.set_result(0x84);
  params.set_command(6);
  const std::uint8_t data[] = {0x12, 0xC1};
  params.set_data(data);

  // The expected record starts as all zeros, so any byte the setters touch outside their field
  // makes the comparison fail.
  std::vector<std::uint8_t> expected(80, 0);
  auto put = [&](std::ptrdiff_t offset, const std::vector<std::uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
  };
  // The key code 0x464E756D lands with its bytes reversed because the record stores fields
  // little-endian.
  put(0, {0x6D, 0x75, 0x4E, 0x46});
  put(28, {0x04, 0x03, 0x02, 0x01});
  put(32, {0x32, 0x65, 0x70, 0x66});
  put(36, {0xD4, 0xC3, 0xB2, 0xA1});
  put(40, {0x84});
  put(42, {0x06});
  put(48, {0x12, 0xC1});
  EXPECT_EQ(std::vector<std::uint8_t>(params.bytes().begin(), params.bytes().end()), expected);
}

TEST(SmcParamsRecord, ReadsFieldsFromRawReplyBytes) {
  // These raw bytes are a reply as the driver might send it, and only the listed offsets are
  // non-zero.
  std::array<std::uint8_t, 80> raw{};
  raw[28] = 2;
  raw[32] = 0x32;
  raw[33] = 0x65;
  raw[34] = 0x70;
  raw[35] = 0x66;
  raw[36] = 0x80;
  raw[39] = 0x01;
  raw[40] = 0x85;
  raw[48] = 0x07;
  raw[49] = 0xD0;
  // Offset 79 is the last byte of the data field (48 + 31), so data() must reach the record's end.
  raw[79] = 0xEE;
  SmcParams params{std::span<const std::uint8_t, 80>(raw)};
  EXPECT_EQ(params.data_size(), 2u);
  EXPECT_EQ(params.data_type(), 0x66706532u);
  // Bytes 0x80 at offset 36 and 0x01 at offset 39 read back as 0x01000080 because the first byte
  // is the least significant.
  EXPECT_EQ(params.attributes(), 0x01000080u);
  EXPECT_EQ(params.result(), 0x85);
  EXPECT_THAT(params.data().first(2), ElementsAre(0x07, 0xD0));
  EXPECT_EQ(params.data()[31], 0xEE);
}

}  // namespace
}  // namespace vesk::smc
