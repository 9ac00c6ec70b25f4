// Conversions between Foundation values and ours, for the macOS backends
// (Objective-C++ only). Texts cross as UTF-8 bytes.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_MACOS_FOUNDATION_VALUES_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_MACOS_FOUNDATION_VALUES_H_

#import <Foundation/Foundation.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace vesk::bluetooth {

// Empty for nil.
inline std::string utf8(NSString* text) {
  const char* bytes = text == nil ? nullptr : text.UTF8String;
  return bytes == nullptr ? std::string() : std::string(bytes);
}

// nil when `text` is not UTF-8.
inline NSString* nsString(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data()
                                  length:text.size()
                                encoding:NSUTF8StringEncoding];
}

inline std::vector<std::uint8_t> bytes(NSData* data) {
  const auto* first = static_cast<const std::uint8_t*>(data.bytes);
  return first == nullptr ? std::vector<std::uint8_t>()
                          : std::vector<std::uint8_t>(first, first + data.length);
}

inline NSData* nsData(const std::vector<std::uint8_t>& bytes) {
  return [NSData dataWithBytes:bytes.data() length:bytes.size()];
}

inline PlatformError platformError(NSError* error) {
  return PlatformError{utf8(error.domain), error.code, utf8(error.localizedDescription)};
}

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_MACOS_FOUNDATION_VALUES_H_
