// Standard Base64 (RFC 4648, section 4) with padding and without line breaks.
#ifndef VESK_BLUETOOTH_HELPER_ENROLLMENT_BASE64_H_
#define VESK_BLUETOOTH_HELPER_ENROLLMENT_BASE64_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::bluetooth {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// Accepts only the one canonical encoding of some byte string: no whitespace,
// exact padding, no trailing characters, zero unused bits. Nothing otherwise.
// The empty text is the encoding of no bytes.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_ENROLLMENT_BASE64_H_
