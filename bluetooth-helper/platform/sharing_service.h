// The system's sharing services; AirDrop is the one the registration uses.
//
// Callbacks arrive on the main queue. A service keeps a non-owning pointer to
// its delegate, which must outlive the sharing or be detached with
// setDelegate(nullptr).
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_SHARING_SERVICE_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_SHARING_SERVICE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace vesk::bluetooth {

inline constexpr std::string_view kSharingServiceNameSendViaAirDrop =
    "com.apple.share.AirDrop.send";

class SharingService;

class SharingServiceDelegate {
 public:
  virtual ~SharingServiceDelegate() = default;
  virtual void didShareItems(SharingService& service) = 0;
  virtual void didFailToShareItems(SharingService& service, const PlatformError& error) = 0;
};

class SharingService {
 public:
  virtual ~SharingService() = default;

  // Items are URLs, as their text.
  virtual bool canPerformWithItems(const std::vector<std::string>& items) = 0;
  virtual void setDelegate(SharingServiceDelegate* delegate) = 0;

  // Starts the sharing and returns; the outcome arrives through the delegate.
  virtual void performWithItems(const std::vector<std::string>& items) = 0;
};

class SharingServices {
 public:
  virtual ~SharingServices() = default;

  // The named service, or nullptr when the system has none.
  virtual std::shared_ptr<SharingService> sharingServiceNamed(std::string_view name) = 0;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_SHARING_SERVICE_H_
