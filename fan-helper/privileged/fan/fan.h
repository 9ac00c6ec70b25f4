// The fan model: one snapshot of every fan, read before a change.
//
// An Inventory is read once at the start of a change and never refreshed; the
// transaction works from copies of its fans. Every Fan in an Inventory holds
// the invariants below, so code that receives one need not check them again:
//   actual, min and target are 0..20000; max is 500..20000; min <= max;
//   index < kMaxFans.
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_FAN_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_FAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "privileged/fan/device.h"

namespace vesk::fan {

// However many fans "FNum" reports, no key of a fan beyond these is read.
inline constexpr std::uint32_t kMaxFans = 4;

// Highest speed, in RPM, that any fan reading or request may carry.
inline constexpr double kMaxRpm = 20000.0;

struct Fan {
  std::uint32_t actual = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::uint32_t target = 0;
  std::uint8_t index = 0;
  // Absent when the mode key did not read as a whole number 0..255.
  std::optional<std::uint8_t> mode;

  friend bool operator==(const Fan&, const Fan&) = default;
};

struct Inventory {
  // The fans that read completely and consistently, in index order.
  std::vector<Fan> fans;
  // The first device failure text met while reading a speed key, if any.
  std::optional<std::string> failure_text;
  // What "FNum" reported, absent when it was not a whole number 0..255.
  std::optional<std::uint32_t> count;

  // True when every fan the SMC reports (1 to kMaxFans) was read.
  bool complete() const;
};

// Keys of fan `index`: "F0Ac", "F0Mn", "F0Mx", "F0Tg", "F0Md".
std::string actual_key(unsigned index);
std::string min_key(unsigned index);
std::string max_key(unsigned index);
std::string target_key(unsigned index);
std::string mode_key(unsigned index);

// Reads "FNum" and then each fan's keys. Never fails as such: every problem
// shows as an absent count, a missing fan or the failure text.
Inventory inventory(Device& device);

// The text of one reading in every fan message: the shortest decimal that
// reads back as the same double, never with an exponent ("1500", "0.25",
// "-0"), "NaN", "inf", "-inf", or "unavailable" for no reading.
std::string observed(std::optional<double> value);

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_FAN_H_
