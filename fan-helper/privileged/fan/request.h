// What passes from the entry to the transaction and back.
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_REQUEST_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_REQUEST_H_

#include <cstdint>
#include <string>
#include <variant>

namespace vesk::fan {

// Return the selected fans to the system's automatic control.
struct Automatic {
  friend bool operator==(const Automatic&, const Automatic&) = default;
};

// Put the selected fans under manual control at `rpm` (500..20000), clamped
// into their common range.
struct Rpm {
  std::uint32_t rpm = 0;
  friend bool operator==(const Rpm&, const Rpm&) = default;
};

using FanTarget = std::variant<Automatic, Rpm>;

// Requested speeds outside this range are refused.
inline constexpr std::uint32_t kLowestRequestRpm = 500;
inline constexpr std::uint32_t kHighestRequestRpm = 20000;

// Selects every fan.
inline constexpr std::int32_t kAllFans = -1;

struct FanRequest {
  // 0..3 for one fan, or kAllFans.
  std::int32_t index = 0;
  FanTarget target;

  friend bool operator==(const FanRequest&, const FanRequest&) = default;
};

struct Outcome {
  bool success = false;
  // One line, without its line break.
  std::string message;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_REQUEST_H_
