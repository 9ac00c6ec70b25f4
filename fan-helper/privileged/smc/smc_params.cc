/*
 * Packs and unpacks the 80-byte SMC parameter record and converts key names to 32-bit codes and
 * back. Every multi-byte field goes through u32 and put_u32, which store it low byte first at a
 * fixed offset. Each typed accessor and setter in the header reads or writes its field only
 * through those two helpers or as a single byte.
 */
#include "privileged/smc/smc_params.h"

#include <algorithm>
#include <cassert>

namespace vesk::smc {

// Each byte is shifted in from the right, so the first character ends up most significant: "FNum"
// goes 0x46, 0x464E, 0x464E75, then 0x464E756D. The length check comes first, so at most four
// shifts happen and nothing is lost.
std::optional<std::uint32_t> key_code(std::string_view key) {
  if (key.size() != 4) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : key) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::nullopt;
    code = (code << 8) | byte;
  }
  return code;
}

// The top byte comes first, matching key_code's order, so the first character comes from bits 24
// to 31.
std::array<char, 4> four_char_code(std::uint32_t code) {
  return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
          static_cast<char>(code >> 8), static_cast<char>(code)};
}

SmcParams::SmcParams(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

void SmcParams::set_key_info(const KeyInfo& info) {
  put_u32(kDataSizeOffset, info.size);
  put_u32(kDataTypeOffset, info.data_type);
  put_u32(kAttributesOffset, info.attributes);
}

void SmcParams::set_data(std::span<const std::uint8_t> data) {
  assert(data.size() <= kDataCapacity);
  // The assert acts only in debug builds; the min keeps the copy inside the 32-byte field when
  // asserts are compiled out.
  std::copy_n(data.begin(), std::min(data.size(), kDataCapacity), bytes_.begin() + kDataOffset);
}

std::uint32_t SmcParams::u32(std::size_t offset) const {
  // The byte at `offset` is least significant. The offset must leave four bytes inside the 80-byte
  // record.
  return static_cast<std::uint32_t>(bytes_[offset]) |
         static_cast<std::uint32_t>(bytes_[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes_[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes_[offset + 3]) << 24;
}

void SmcParams::put_u32(std::size_t offset, std::uint32_t value) {
  bytes_[offset] = static_cast<std::uint8_t>(value);
  bytes_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  bytes_[offset + 2] = static_cast<std::uint8_t>(value >> 16);
  bytes_[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace vesk::smc
