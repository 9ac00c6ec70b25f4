// The SMC value codec for every type and every size, and the writable-key
// rule.
//
// Input: a type (one of the six known ones, or any four bytes), a byte count
// 0..32 and that many bytes, and a double.
//
// Invariants: decoding takes only a known type at exactly its size and gives
// a finite number in the type's range; a decoded number that is not below
// zero encodes back to the same bytes where the type can be written; an
// encoded number decodes to the number as the type holds it (the whole
// number, quarters truncated toward zero, or the nearest single); encoding
// refuses every type but "ui8 ", "fpe2" and "flt ", and every value that is
// not finite or is below zero; and exactly the eight mode and target keys of
// fans 0 to 3 are writable.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_input.h"
#include "privileged/smc/value_codec.h"

namespace {

using namespace vesk::smc;

constexpr std::uint32_t kKnown[] = {kTypeUi8, kTypeUi16, kTypeUi32, kTypeSp78, kTypeFpe2, kTypeFlt};

std::string Name(std::uint32_t type) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[3 - i] = static_cast<char>(type >> (8 * i));
  return name;
}

bool InRange(std::uint32_t type, double value) {
  switch (type) {
    case kTypeUi8:
      return value >= 0 && value <= 255 && value == std::trunc(value);
    case kTypeUi16:
      return value >= 0 && value <= 65535 && value == std::trunc(value);
    case kTypeUi32:
      return value >= 0 && value <= 4294967295.0 && value == std::trunc(value);
    case kTypeSp78:
      return value >= -128 && value <= 32767 / 256.0 && value * 256 == std::trunc(value * 256);
    case kTypeFpe2:
      return value >= 0 && value <= 16383.75 && value * 4 == std::trunc(value * 4);
    case kTypeFlt:
      return std::isfinite(value) && static_cast<double>(static_cast<float>(value)) == value;
  }
  return false;
}

void CheckDecode(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
  const auto size = type_size(type);
  const auto value = decode(type, bytes);
  if (!size || *size != bytes.size()) {
    FUZZ_CHECK(!value, Name(type) + " decoded from " + std::to_string(bytes.size()) + " bytes");
    return;
  }
  if (!value) {
    // Only a single-precision NaN or infinity has no number.
    FUZZ_CHECK(type == kTypeFlt, Name(type) + " refused bytes of its size");
    return;
  }
  FUZZ_CHECK(std::isfinite(*value) && InRange(type, *value), Name(type) + " decoded out of range");
  const auto encoded = encode(type, *value);
  const bool writable = type == kTypeUi8 || type == kTypeFpe2 || type == kTypeFlt;
  if (!writable || *value < 0) {
    FUZZ_CHECK(!encoded, Name(type) + " encoded what it must refuse");
    return;
  }
  FUZZ_CHECK(encoded.has_value() && encoded->size == bytes.size() &&
                 std::memcmp(encoded->bytes.data(), bytes.data(), bytes.size()) == 0,
             Name(type) + " does not encode a decoded value back to its bytes");
}

void CheckEncode(std::uint32_t type, double value) {
  const auto encoded = encode(type, value);
  if (!std::isfinite(value) || value < 0) {
    FUZZ_CHECK(!encoded, "encoded a value that is not finite or is below zero");
    return;
  }
  // The integer types hold no sign, so negative zero comes back as zero
  // (adding +0.0 turns -0.0 into +0.0 and changes nothing else).
  std::optional<double> held;
  switch (type) {
    case kTypeUi8:
      if (value == std::trunc(value) && value <= 255) held = value + 0.0;
      break;
    case kTypeFpe2:
      if (value <= 16383.75) held = std::trunc(value * 4) / 4 + 0.0;
      break;
    case kTypeFlt:
      if (value <= std::numeric_limits<float>::max()) held = static_cast<float>(value);
      break;
  }
  FUZZ_CHECK(encoded.has_value() == held.has_value(),
             Name(type) + (encoded ? " encoded " : " refused ") + std::to_string(value));
  if (!encoded) return;
  FUZZ_CHECK(encoded->size == type_size(type));
  const auto back = decode(type, encoded->view());
  FUZZ_CHECK(back.has_value() && *back == *held && std::signbit(*back) == std::signbit(*held),
             Name(type) + " round trip of " + std::to_string(value));
}

void CheckWritableKey(const std::string& key) {
  const bool expected = key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '3' &&
                        ((key[2] == 'M' && key[3] == 'd') || (key[2] == 'T' && key[3] == 'g'));
  FUZZ_CHECK(is_writable_key(key) == expected, "writable key rule for \"" + key + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  const std::uint8_t pick = input.byte();
  const std::uint32_t type = pick < 0xF0 ? kKnown[pick % 6] : input.u32();
  const std::vector<std::uint8_t> bytes = input.bytes(input.byte() % 33);
  CheckDecode(type, bytes);
  CheckEncode(type, input.any_double());
  CheckWritableKey(input.text(input.byte() % 6));
  return 0;
}
