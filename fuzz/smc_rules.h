// SMC keys, data types and values as the fuzz targets judge them: key codes,
// the writable keys, and what each data type's bytes mean, written from the
// documented formats apart from the codec under test, so that a target's
// verdict never comes from the code it checks.
#ifndef VESK_FUZZ_SMC_RULES_H_
#define VESK_FUZZ_SMC_RULES_H_

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vesk::fuzz::smc {

// Four characters read as a big-endian number, first character highest.
constexpr std::uint32_t FourCharCode(std::string_view text) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

inline constexpr std::uint32_t kUi8 = FourCharCode("ui8 ");
inline constexpr std::uint32_t kUi16 = FourCharCode("ui16");
inline constexpr std::uint32_t kUi32 = FourCharCode("ui32");
inline constexpr std::uint32_t kSp78 = FourCharCode("sp78");
inline constexpr std::uint32_t kFpe2 = FourCharCode("fpe2");
inline constexpr std::uint32_t kFlt = FourCharCode("flt ");
inline constexpr std::uint32_t kKnownTypes[] = {kUi8, kUi16, kUi32, kSp78, kFpe2, kFlt};

// A key's code: exactly four bytes of 7-bit ASCII, or nothing.
inline std::optional<std::uint32_t> KeyCode(std::string_view key) {
  if (key.size() != 4) return std::nullopt;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return FourCharCode(key);
}

// The mode and target keys of fans 0 to 3, and no other key.
inline bool Writable(std::string_view key) {
  return key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '3' &&
         (key.substr(2) == "Md" || key.substr(2) == "Tg");
}

inline std::optional<std::size_t> TypeSize(std::uint32_t type) {
  if (type == kUi8) return 1;
  if (type == kUi16 || type == kSp78 || type == kFpe2) return 2;
  if (type == kUi32 || type == kFlt) return 4;
  return std::nullopt;
}

// The number `bytes` hold as `type`, or nothing for an unknown type, a size
// other than the type's, or a value that is not finite.
inline std::optional<double> Decoded(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  const auto size = TypeSize(type);
  if (!size || *size != bytes.size()) return std::nullopt;
  double value = 0;
  if (type == kUi8) {
    value = bytes[0];
  } else if (type == kUi16) {
    value = bytes[0] * 256.0 + bytes[1];
  } else if (type == kUi32) {
    value = ((bytes[0] * 256.0 + bytes[1]) * 256.0 + bytes[2]) * 256.0 + bytes[3];
  } else if (type == kSp78) {
    const int raw = bytes[0] * 256 + bytes[1];
    value = (raw >= 32768 ? raw - 65536 : raw) * 0.00390625;
  } else if (type == kFpe2) {
    value = (bytes[0] * 256.0 + bytes[1]) * 0.25;
  } else {
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | bytes[1] << 8 |
                               bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    value = std::bit_cast<float>(bits);
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The bytes that `value` is written as for `type`, or nothing when it cannot
// be: not finite, below zero (negative zero is not), outside the type's
// range, not whole for "ui8 ", or a type that is never written.
inline std::optional<std::vector<std::uint8_t>> Encoded(std::uint32_t type, double value) {
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  if (type == kUi8) {
    if (value != std::floor(value) || value > 255) return std::nullopt;
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(value)};
  }
  if (type == kFpe2) {
    if (value > 16383.75) return std::nullopt;
    const auto quarters = static_cast<std::uint32_t>(std::trunc(value * 4));
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(quarters >> 8),
                                     static_cast<std::uint8_t>(quarters & 0xFF)};
  }
  if (type == kFlt) {
    if (value > 3.4028234663852886e38) return std::nullopt;
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
        static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  }
  return std::nullopt;
}

}  // namespace vesk::fuzz::smc

#endif  // VESK_FUZZ_SMC_RULES_H_
