// The 80-byte parameter record exchanged with the SMC driver, and SMC key
// codes.
//
// The record is kept as raw bytes and every field is put and taken at its
// fixed offset in little-endian order, so the layout never depends on how a
// compiler would pad a struct. A default record is all zeros, which is what
// every reserved byte of a request must be.
#ifndef VESK_FAN_HELPER_PRIVILEGED_SMC_SMC_PARAMS_H_
#define VESK_FAN_HELPER_PRIVILEGED_SMC_SMC_PARAMS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::smc {

// What the driver says about one key. `size` is 1 to 32 in any KeyInfo that
// Smc keeps; `attributes` is passed back to the driver untouched.
struct KeyInfo {
  std::uint32_t size = 0;
  std::uint32_t data_type = 0;
  std::uint32_t attributes = 0;

  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

// Driver command codes.
inline constexpr std::uint8_t kCommandReadKey = 5;
inline constexpr std::uint8_t kCommandWriteKey = 6;
inline constexpr std::uint8_t kCommandKeyInfo = 9;

// The user-client method that takes the record.
inline constexpr std::uint32_t kSmcSelector = 2;

// The big-endian number of a four-character code ("FNum" is 0x464E756D), or
// nothing unless `key` is exactly four bytes of 7-bit ASCII.
std::optional<std::uint32_t> key_code(std::string_view key);

// The inverse of key_code; bytes outside printable ASCII are kept as they are.
std::array<char, 4> four_char_code(std::uint32_t code);

class SmcParams {
 public:
  static constexpr std::size_t kSize = 80;
  static constexpr std::size_t kDataCapacity = 32;

  static constexpr std::size_t kKeyOffset = 0;
  static constexpr std::size_t kDataSizeOffset = 28;
  static constexpr std::size_t kDataTypeOffset = 32;
  static constexpr std::size_t kAttributesOffset = 36;
  static constexpr std::size_t kResultOffset = 40;
  static constexpr std::size_t kCommandOffset = 42;
  static constexpr std::size_t kDataOffset = 48;

  SmcParams() = default;
  explicit SmcParams(std::span<const std::uint8_t, kSize> bytes);

  std::uint32_t key() const { return u32(kKeyOffset); }
  std::uint32_t data_size() const { return u32(kDataSizeOffset); }
  std::uint32_t data_type() const { return u32(kDataTypeOffset); }
  std::uint32_t attributes() const { return u32(kAttributesOffset); }
  std::uint8_t result() const { return bytes_[kResultOffset]; }
  std::uint8_t command() const { return bytes_[kCommandOffset]; }
  std::span<const std::uint8_t, kDataCapacity> data() const {
    return std::span<const std::uint8_t, kDataCapacity>(bytes_.data() + kDataOffset, kDataCapacity);
  }

  void set_key(std::uint32_t code) { put_u32(kKeyOffset, code); }
  void set_key_info(const KeyInfo& info);
  void set_result(std::uint8_t result) { bytes_[kResultOffset] = result; }
  void set_command(std::uint8_t command) { bytes_[kCommandOffset] = command; }
  // Copies `data` (at most 32 bytes) to the start of the data field; the rest
  // of the field is left as it was.
  void set_data(std::span<const std::uint8_t> data);

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }

 private:
  std::uint32_t u32(std::size_t offset) const;
  void put_u32(std::size_t offset, std::uint32_t value);

  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace vesk::smc

#endif  // VESK_FAN_HELPER_PRIVILEGED_SMC_SMC_PARAMS_H_
