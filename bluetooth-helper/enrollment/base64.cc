#include "enrollment/base64.h"

#include <sodium.h>

namespace vesk::bluetooth {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

void ensureSodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  ensureSodium();
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  ensureSodium();
  // No text is no bytes; libsodium must not be handed the null buffer an
  // empty vector has.
  if (text.empty()) return std::vector<std::uint8_t>();
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, kVariant) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;
  bytes.resize(length);
  // Several texts can decode to the same bytes; a peer must send the one
  // canonical form, so anything that does not survive the round trip is refused.
  if (base64Encode(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace vesk::bluetooth
