#include "privileged/fan/fan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace vesk::fan {
namespace {

constexpr double kMinMaxRpm = 500.0;

// A speed reading usable in a Fan: present, finite and inside [low, kMaxRpm].
// The range is checked on the raw reading, before rounding, so 20000.4 is out.
std::optional<std::uint32_t> speed(std::optional<double> reading, double low) {
  if (!reading || !std::isfinite(*reading) || *reading < low || *reading > kMaxRpm) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::round(*reading));
}

// A whole number 0..255, as "FNum" and the mode keys must read.
std::optional<std::uint8_t> small_whole(std::optional<double> reading) {
  if (!reading || !std::isfinite(*reading) || std::trunc(*reading) != *reading || *reading < 0.0 ||
      *reading > 255.0) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*reading);
}

}  // namespace

bool Inventory::complete() const {
  return count && *count >= 1 && *count <= kMaxFans && *count == fans.size();
}

std::string actual_key(unsigned index) {
  return fmt::format("F{}Ac", index);
}
std::string min_key(unsigned index) {
  return fmt::format("F{}Mn", index);
}
std::string max_key(unsigned index) {
  return fmt::format("F{}Mx", index);
}
std::string target_key(unsigned index) {
  return fmt::format("F{}Tg", index);
}
std::string mode_key(unsigned index) {
  return fmt::format("F{}Md", index);
}

Inventory inventory(Device& device) {
  Inventory result;
  std::optional<double> fan_count = device.number("FNum");
  if (!fan_count) {
    result.failure_text = device.failure();
    return result;
  }
  std::optional<std::uint8_t> count = small_whole(fan_count);
  if (!count) return result;
  result.count = *count;

  const unsigned readable = std::min<unsigned>(*count, kMaxFans);
  for (unsigned i = 0; i < readable; ++i) {
    // All four are read even after a failure so the first device text is the
    // one reported, whichever key it came from.
    auto read = [&](const std::string& key) {
      std::optional<double> value = device.number(key);
      if (!value && !result.failure_text) result.failure_text = device.failure();
      return value;
    };
    std::optional<std::uint32_t> actual = speed(read(actual_key(i)), 0.0);
    std::optional<std::uint32_t> min = speed(read(min_key(i)), 0.0);
    std::optional<std::uint32_t> max = speed(read(max_key(i)), kMinMaxRpm);
    std::optional<std::uint32_t> target = speed(read(target_key(i)), 0.0);
    if (!actual || !min || !max || !target || *min > *max) continue;

    result.fans.push_back(Fan{.actual = *actual,
                              .min = *min,
                              .max = *max,
                              .target = *target,
                              .index = static_cast<std::uint8_t>(i),
                              .mode = small_whole(device.number(mode_key(i)))});
  }
  return result;
}

std::string observed(std::optional<double> value) {
  if (!value) return "unavailable";
  if (std::isnan(*value)) return "NaN";
  if (std::isinf(*value)) return *value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same double come from the
  // scientific form; fixed notation would instead print every digit of the
  // exact binary value once it passes 2^53. The digits are then laid out
  // without an exponent.
  char buffer[32];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // Digits before the decimal point, counted from the first significant one.
  const long whole_digits = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  std::string text = negative ? "-" : "";
  if (whole_digits <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-whole_digits), '0');
    text += digits;
  } else if (whole_digits >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(whole_digits - count), '0');
  } else {
    text += digits.substr(0, static_cast<std::size_t>(whole_digits));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(whole_digits));
  }
  return text;
}

}  // namespace vesk::fan
