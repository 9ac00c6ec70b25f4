// How SMC key values become numbers and back, by the key's data type.
//
// Known types and the only size a key of each may have: "ui8 " 1, "ui16" 2,
// "ui32" 4, "sp78" 2, "fpe2" 2 (all big-endian), and "flt " 4, the one
// little-endian type. Only "ui8 ", "fpe2" and "flt " can be encoded; every
// encoding refuses rather than wraps, clamps or saturates.
#ifndef VESK_FAN_HELPER_PRIVILEGED_SMC_VALUE_CODEC_H_
#define VESK_FAN_HELPER_PRIVILEGED_SMC_VALUE_CODEC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::smc {

inline constexpr std::uint32_t kTypeUi8 = 0x75693820;   // "ui8 "
inline constexpr std::uint32_t kTypeUi16 = 0x75693136;  // "ui16"
inline constexpr std::uint32_t kTypeUi32 = 0x75693332;  // "ui32"
inline constexpr std::uint32_t kTypeSp78 = 0x73703738;  // "sp78"
inline constexpr std::uint32_t kTypeFpe2 = 0x66706532;  // "fpe2"
inline constexpr std::uint32_t kTypeFlt = 0x666C7420;   // "flt "

// The size a key of `type` must have, or nothing for an unknown type.
std::optional<std::size_t> type_size(std::uint32_t type);

// The finite value of `bytes` read as `type`, or nothing when the type is
// unknown, the byte count is not the type's size, or the value is not finite.
std::optional<double> decode(std::uint32_t type, std::span<const std::uint8_t> bytes);

// An encoded value: its first `size` bytes are meaningful.
struct Encoded {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// `value` as bytes of `type`, or nothing when the value is not finite, below
// zero, outside the type's range, not whole for "ui8 ", or the type cannot be
// written. Negative zero is accepted: 0 for the integer types, the negative
// zero single-precision number for "flt ".
std::optional<Encoded> encode(std::uint32_t type, double value);

// Whether `key` is one of the eight keys the helper may ever write: the mode
// ("F0Md".."F3Md") and target ("F0Tg".."F3Tg") keys of fans 0 to 3.
bool is_writable_key(std::string_view key);

}  // namespace vesk::smc

#endif  // VESK_FAN_HELPER_PRIVILEGED_SMC_VALUE_CODEC_H_
