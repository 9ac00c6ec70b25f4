// Sharing services for tests: an AirDrop service that can be present or not,
// able to send or not, records what it was handed, and lets the test report
// the outcome.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_SHARING_SERVICE_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_SHARING_SERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/sharing_service.h"

namespace vesk::bluetooth {

class FakeSharingService : public SharingService {
 public:
  bool canPerformWithItems(const std::vector<std::string>& items) override;
  void setDelegate(SharingServiceDelegate* delegate) override { delegate_ = delegate; }
  void performWithItems(const std::vector<std::string>& items) override;

  void setCanPerform(bool can) { canPerform_ = can; }
  // Report the outcome to the current delegate, if any.
  void reportShared();
  void reportFailed();

  SharingServiceDelegate* delegate() const { return delegate_; }
  const std::vector<std::vector<std::string>>& askedToPerform() const { return asked_; }
  const std::vector<std::vector<std::string>>& performed() const { return performed_; }

 private:
  bool canPerform_ = true;
  SharingServiceDelegate* delegate_ = nullptr;
  std::vector<std::vector<std::string>> asked_;
  std::vector<std::vector<std::string>> performed_;
};

class FakeSharingServices : public SharingServices {
 public:
  // Present by default; nullptr makes the system have no such service.
  std::shared_ptr<SharingService> sharingServiceNamed(std::string_view name) override;

  void removeAirDrop() { airDrop_.reset(); }
  FakeSharingService* airDrop() const { return airDrop_.get(); }
  const std::vector<std::string>& lookups() const { return lookups_; }

 private:
  std::shared_ptr<FakeSharingService> airDrop_ = std::make_shared<FakeSharingService>();
  std::vector<std::string> lookups_;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_SHARING_SERVICE_H_
