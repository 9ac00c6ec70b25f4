// The SMC value codec for every type and every size, and the writable-key
// rule.
//
// Input: a type (one of the six known ones, or any four bytes), a byte count
// 0..32 and that many bytes, a double, and a key of up to five bytes.
//
// The verdict is this target's own reading of the formats (smc_rules.h):
// decoding gives exactly the number the type's bytes mean (big-endian
// integers, sp78 in 1/256, fpe2 in quarters, "flt " a little-endian single)
// and nothing for an unknown type, a wrong size or a value that is not
// finite; encoding gives exactly the bytes the type writes ("ui8 " a whole
// number to 255, fpe2 quarters truncated toward zero to 16383.75, "flt " the
// nearest single) and nothing for every other type and every value that is
// not finite or is below zero; a decoded value encodes back to its bytes; and
// exactly the eight mode and target keys of fans 0 to 3 are writable.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "privileged/smc/value_codec.h"
#include "smc_rules.h"

namespace {

namespace rules = vesk::fuzz::smc;

std::string Name(std::uint32_t type) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[3 - i] = static_cast<char>(type >> (8 * i));
  return name;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

bool Same(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (*a == *b && std::signbit(*a) == std::signbit(*b));
}

void CheckDecode(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
  const auto value = vesk::smc::decode(type, bytes);
  const auto expected = rules::Decoded(type, bytes);
  FUZZ_CHECK(Same(value, expected), Name(type) + " bytes " + Hex(bytes) + " decoded to " +
                                        (value ? std::to_string(*value) : "nothing") +
                                        ", expected " +
                                        (expected ? std::to_string(*expected) : "nothing"));
  if (!value) return;
  // What the helper reads it can write back unchanged, where the type is written.
  const auto again = rules::Encoded(type, *value);
  if (!again) return;
  const auto encoded = vesk::smc::encode(type, *value);
  FUZZ_CHECK(encoded.has_value() &&
                 std::vector<std::uint8_t>(encoded->view().begin(), encoded->view().end()) == bytes,
             Name(type) + " does not encode the value of " + Hex(bytes) + " back to its bytes");
}

void CheckEncode(std::uint32_t type, double value) {
  const auto encoded = vesk::smc::encode(type, value);
  const auto expected = rules::Encoded(type, value);
  const std::string got = encoded ? Hex(encoded->view()) : std::string("nothing");
  FUZZ_CHECK(encoded.has_value() == expected.has_value() &&
                 (!encoded || std::vector<std::uint8_t>(encoded->view().begin(),
                                                        encoded->view().end()) == *expected),
             Name(type) + " encoded " + std::to_string(value) + " as " + got + ", expected " +
                 (expected ? Hex(*expected) : std::string("nothing")));
}

void CheckWritableKey(const std::string& key) {
  FUZZ_CHECK(vesk::smc::is_writable_key(key) == rules::Writable(key),
             "writable key rule for \"" + key + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  const std::uint8_t pick = input.byte();
  const std::uint32_t type = pick < 0xF0 ? rules::kKnownTypes[pick % 6] : input.u32();
  const std::vector<std::uint8_t> bytes = input.bytes(input.byte() % 33);
  CheckDecode(type, bytes);
  // Half the values from the whole range of doubles, half from the range the
  // types hold, where the rounding and range edges are.
  double value = input.any_double();
  if (input.flag()) value = static_cast<double>(input.u32() % 70000) / (1 << (input.byte() % 8));
  CheckEncode(type, value);
  CheckWritableKey(input.text(input.byte() % 6));
  return 0;
}
