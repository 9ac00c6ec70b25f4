// An error reported by the platform: a (domain, code) pair with a description.
// The logic never shows the description to the user; it picks its own sentence.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_PLATFORM_ERROR_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_PLATFORM_ERROR_H_

#include <cstdint>
#include <string>

namespace vesk::bluetooth {

struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_PLATFORM_ERROR_H_
