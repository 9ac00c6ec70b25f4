#include "platform/fake/fake_sharing_service.h"

namespace vesk::bluetooth {

bool FakeSharingService::canPerformWithItems(const std::vector<std::string>& items) {
  asked_.push_back(items);
  return canPerform_;
}

void FakeSharingService::performWithItems(const std::vector<std::string>& items) {
  performed_.push_back(items);
}

void FakeSharingService::reportShared() {
  if (delegate_ != nullptr) delegate_->didShareItems(*this);
}

void FakeSharingService::reportFailed() {
  if (delegate_ != nullptr) {
    delegate_->didFailToShareItems(*this, PlatformError{"FakeSharing", -1, "declined"});
  }
}

std::shared_ptr<SharingService> FakeSharingServices::sharingServiceNamed(std::string_view name) {
  lookups_.emplace_back(name);
  // Only the AirDrop name finds the service, and it is null after removeAirDrop().
  if (name != kSharingServiceNameSendViaAirDrop) return nullptr;
  return airDrop_;
}

}  // namespace vesk::bluetooth
