// The registration request: one JSON object on the first line of standard input.
#ifndef VESK_BLUETOOTH_HELPER_CONFIGURATION_H_
#define VESK_BLUETOOTH_HELPER_CONFIGURATION_H_

#include <optional>
#include <string>
#include <string_view>

namespace vesk::bluetooth {

inline constexpr std::string_view kSetupLinkPrefix = "veskremote://setup?";

struct Configuration {
  std::string name;                 // may be empty
  std::string link;                 // the setup link
  std::optional<std::string> mode;  // null and absent are the same

  // Exactly "airdrop"; any other mode means the Bluetooth LE peripheral.
  bool wantsAirDrop() const { return mode && *mode == "airdrop"; }

  // Strict decoding: a top-level object; `name` and `link` strings; `mode`
  // a string, null or absent; other members ignored. Nothing for anything
  // else, including invalid UTF-8 and anything after the object (a NUL byte
  // included).
  static std::optional<Configuration> fromJson(std::string_view line);
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_CONFIGURATION_H_
