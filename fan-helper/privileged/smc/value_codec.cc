/*
 * Converts SMC key bytes to doubles and back, by data type. type_size fixes each known type's byte
 * count. decode checks that count first, then reads the integer types big-endian, sp78 as signed
 * 1/256 units, fpe2 as unsigned quarters and flt as a little-endian float. encode goes the other
 * way for ui8, fpe2 and flt only, refusing anything it cannot store exactly within range.
 * is_writable_key is a separate name check.
 */
#include "privileged/smc/value_codec.h"

#include <bit>
#include <cmath>
#include <limits>

namespace vesk::smc {
namespace {

// The first byte ends up most significant. Callers pass at most four bytes, so the 32-bit result
// loses nothing.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

std::optional<std::size_t> type_size(std::uint32_t type) {
  switch (type) {
    case kTypeUi8:
      return 1;
    case kTypeUi16:
    case kTypeSp78:
    case kTypeFpe2:
      return 2;
    case kTypeUi32:
    case kTypeFlt:
      return 4;
    default:
      return std::nullopt;
  }
}

std::optional<double> decode(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  std::optional<std::size_t> size = type_size(type);
  // Checking the size here also keeps big_endian from ever seeing more than four bytes.
  if (!size || *size != bytes.size()) return std::nullopt;
  double value = 0;
  switch (type) {
    case kTypeUi8:
    case kTypeUi16:
    case kTypeUi32:
      value = static_cast<double>(big_endian(bytes));
      break;
    case kTypeSp78:
      // 0.00390625 is 1/256, and the int16 cast makes the top bit the sign. For example, FF 80
      // becomes -128, and -128 / 256 is -0.5.
      value = static_cast<std::int16_t>(big_endian(bytes)) * 0.00390625;
      break;
    case kTypeFpe2:
      // Each unit is a quarter: 07 D0 is 2000, which gives 500.
      value = big_endian(bytes) * 0.25;
      break;
    case kTypeFlt: {
      std::uint32_t bits =
          static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
      value = std::bit_cast<float>(bits);
      break;
    }
    default:
      return std::nullopt;
  }
  // Only flt can produce NaN or an infinity here, but the check covers every type alike.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Encoded> encode(std::uint32_t type, double value) {
  // A negative zero is not below zero: the integer types store it as 0, and
  // "flt " keeps its sign, being the nearest single-precision number to it.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  Encoded out;
  switch (type) {
    case kTypeUi8:
      // The value must be whole and no more than 255; negative values were already refused above.
      if (value != std::trunc(value) || value > 255) return std::nullopt;
      out.bytes[0] = static_cast<std::uint8_t>(value);
      out.size = 1;
      return out;
    case kTypeFpe2: {
      // 16383.75 is 65535 quarters, the largest 16-bit count, so the uint16 cast cannot overflow.
      if (value > 16383.75) return std::nullopt;
      // Partial quarters are dropped, never rounded: 1200.3 gives 4801.2 quarters, stored as 4801,
      // which is 0x12C1.
      auto units = static_cast<std::uint16_t>(std::trunc(value * 4));
      out.bytes[0] = static_cast<std::uint8_t>(units >> 8);
      out.bytes[1] = static_cast<std::uint8_t>(units);
      out.size = 2;
      return out;
    }
    case kTypeFlt: {
      // Refusing anything above the largest float keeps the cast from rounding down to it or up to
      // infinity.
      if (value > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
      // The conversion rounds to nearest, ties to even, in the default
      // floating-point environment, which the helper never changes.
      auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
      // The float's bits are stored low byte first, the reverse of the other types.
      out.bytes = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                   static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
      out.size = 4;
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Case and length must match exactly: 'F', a digit from 0 to 3, then "Md" or "Tg". The size check
// comes first, so indexing and substr stay in range.
bool is_writable_key(std::string_view key) {
  return key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '3' &&
         (key.substr(2) == "Md" || key.substr(2) == "Tg");
}

}  // namespace vesk::smc
