// A 128-bit UUID value: GATT attribute types and the identifiers of centrals.
#ifndef VESK_BLUETOOTH_HELPER_UUID_H_
#define VESK_BLUETOOTH_HELPER_UUID_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::bluetooth {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Parses the 8-4-4-4-12 hexadecimal form, either case. Nothing for any other text.
  static std::optional<Uuid> fromString(std::string_view text);

  // The canonical upper-case 8-4-4-4-12 form.
  std::string toString() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vesk::bluetooth

template <>
struct std::hash<vesk::bluetooth::Uuid> {
  std::size_t operator()(const vesk::bluetooth::Uuid& uuid) const noexcept {
    std::size_t h = 0;
    for (auto b : uuid.bytes()) h = h * 131 + b;
    return h;
  }
};

#endif  // VESK_BLUETOOTH_HELPER_UUID_H_
