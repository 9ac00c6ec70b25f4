// Sharing services on macOS: NSSharingService, with a small Objective-C
// delegate that forwards its two outcomes into the SharingServiceDelegate.
//
// The framework calls the delegate on the main thread. NSSharingService holds
// its delegate weakly, so each of our services keeps its forwarder alive.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/macos/foundation_values.h"
#include "platform/sharing_service.h"
#include "platform/system.h"

namespace vesk::bluetooth {
class AppKitSharingService;
}

@interface VeskSharingServiceForwarder : NSObject <NSSharingServiceDelegate>
- (instancetype)initWithOwner:(vesk::bluetooth::AppKitSharingService*)owner;
@end

namespace vesk::bluetooth {

namespace {

// The items as URLs, or nil when one of them is not a URL.
NSArray<NSURL*>* urlItems(const std::vector<std::string>& items) {
  NSMutableArray<NSURL*>* urls = [NSMutableArray arrayWithCapacity:items.size()];
  for (const std::string& item : items) {
    NSString* text = nsString(item);
    NSURL* url = text == nil ? nil : [NSURL URLWithString:text];
    if (url == nil) return nil;
    [urls addObject:url];
  }
  return urls;
}

}  // namespace

class AppKitSharingService final : public SharingService {
 public:
  explicit AppKitSharingService(NSSharingService* service)
      : service_(service), forwarder_([[VeskSharingServiceForwarder alloc] initWithOwner:this]) {}

  ~AppKitSharingService() override { service_.delegate = nil; }

  bool canPerformWithItems(const std::vector<std::string>& items) override {
    NSArray<NSURL*>* urls = urlItems(items);
    return urls != nil && [service_ canPerformWithItems:urls];
  }

  void setDelegate(SharingServiceDelegate* delegate) override {
    delegate_ = delegate;
    service_.delegate = delegate == nullptr ? nil : forwarder_;
  }

  void performWithItems(const std::vector<std::string>& items) override {
    // canPerformWithItems has accepted these very items first.
    if (NSArray<NSURL*>* urls = urlItems(items)) [service_ performWithItems:urls];
  }

  void didShare() {
    if (delegate_ != nullptr) delegate_->didShareItems(*this);
  }

  void didFail(NSError* error) {
    if (delegate_ != nullptr) delegate_->didFailToShareItems(*this, platformError(error));
  }

 private:
  NSSharingService* service_;
  VeskSharingServiceForwarder* forwarder_;
  SharingServiceDelegate* delegate_ = nullptr;
};

namespace {

class AppKitSharingServices final : public SharingServices {
 public:
  std::shared_ptr<SharingService> sharingServiceNamed(std::string_view name) override {
    NSSharingServiceName serviceName = name == kSharingServiceNameSendViaAirDrop
                                           ? NSSharingServiceNameSendViaAirDrop
                                           : nsString(name);
    if (serviceName == nil) return nullptr;
    NSSharingService* service = [NSSharingService sharingServiceNamed:serviceName];
    if (service == nil) return nullptr;
    return std::make_shared<AppKitSharingService>(service);
  }
};

}  // namespace

SharingServices& systemSharingServices() {
  static AppKitSharingServices sharing;
  return sharing;
}

}  // namespace vesk::bluetooth

@implementation VeskSharingServiceForwarder {
  // Owns this forwarder, so it is alive whenever the service calls us.
  vesk::bluetooth::AppKitSharingService* _owner;
}

- (instancetype)initWithOwner:(vesk::bluetooth::AppKitSharingService*)owner {
  if ((self = [super init])) _owner = owner;
  return self;
}

- (void)sharingService:(NSSharingService*)sharingService didShareItems:(NSArray*)items {
  _owner->didShare();
}

- (void)sharingService:(NSSharingService*)sharingService
    didFailToShareItems:(NSArray*)items
                  error:(NSError*)error {
  _owner->didFail(error);
}

@end
