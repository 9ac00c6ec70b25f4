#include "privileged/fan/fan.h"

#include <fmt/format.h>

#include <algorithm>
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
  // {fmt} gives the shortest digits that read back as the same double, in
  // whichever layout it prefers ("1e+21", "1.5e-07", "0.001"); they are then
  // laid out again without an exponent. Fixed notation is no substitute: past
  // 2^53 it prints every digit of the exact binary value.
  const std::string shortest = fmt::format("{}", *value);
  const bool negative = shortest.front() == '-';
  std::string digits;
  long exponent = -1;  // of the first digit kept, as in d.ddd x 10^exponent
  bool after_point = false;
  std::size_t at = negative ? 1 : 0;
  for (; at < shortest.size() && shortest[at] != 'e'; ++at) {
    if (shortest[at] == '.') {
      after_point = true;
    } else if (digits.empty() && shortest[at] == '0') {
      if (after_point) --exponent;  // a leading zero of 0.00ddd
    } else {
      digits += shortest[at];
      if (!after_point) ++exponent;
    }
  }
  if (at < shortest.size()) {
    std::string_view written = std::string_view(shortest).substr(at + 1);
    const bool below_one = written.front() == '-';
    if (written.front() == '-' || written.front() == '+') written.remove_prefix(1);
    long power = 0;
    for (char c : written) power = power * 10 + (c - '0');
    exponent += below_one ? -power : power;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return negative ? "-0" : "0";

  // Digits before the decimal point, counted from the first significant one.
  const long whole_digits = exponent + 1;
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
