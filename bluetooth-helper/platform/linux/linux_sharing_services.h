// Sharing services on Linux: there is no AirDrop, so every lookup finds none.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_LINUX_SHARING_SERVICES_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_LINUX_SHARING_SERVICES_H_

#include "platform/sharing_service.h"

namespace vesk::bluetooth {

class LinuxSharingServices : public SharingServices {
 public:
  std::shared_ptr<SharingService> sharingServiceNamed(std::string_view) override { return nullptr; }
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_LINUX_LINUX_SHARING_SERVICES_H_
