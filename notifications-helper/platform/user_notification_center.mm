// The notification centre on macOS: UNUserNotificationCenter, translated call
// for call. The framework calls every completion handler once, on a queue of
// its own; the handlers only hand the answer on, as the seam allows.
//
// The framework needs the program to run from an app bundle with a bundle
// identifier; the build makes VeskNotifications one.
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system_notification_center.h"

namespace vesk::notifications {
namespace {

std::string utf8(NSString* text) {
  const char* bytes = text == nil ? nullptr : text.UTF8String;
  return bytes == nullptr ? std::string() : std::string(bytes);
}

// Our texts are UTF-8; should one not be, it is shown empty rather than dropped.
NSString* nsString(std::string_view text) {
  NSString* string = [[NSString alloc] initWithBytes:text.data()
                                              length:text.size()
                                            encoding:NSUTF8StringEncoding];
  return string == nil ? @"" : string;
}

std::optional<NotificationError> notificationError(NSError* error) {
  if (error == nil) return std::nullopt;
  return NotificationError{utf8(error.domain), error.code, utf8(error.localizedDescription)};
}

class UserNotificationCenter final : public NotificationCenter {
 public:
  UserNotificationCenter() : center_([UNUserNotificationCenter currentNotificationCenter]) {}

  void requestAuthorization(AuthorizationOptions options,
                            AuthorizationCompletion completion) override {
    auto done = std::make_shared<AuthorizationCompletion>(std::move(completion));
    [center_ requestAuthorizationWithOptions:static_cast<UNAuthorizationOptions>(options)
                           completionHandler:^(BOOL granted, NSError* error) {
                             (*done)(granted == YES, notificationError(error));
                           }];
  }

  void getNotificationSettings(SettingsCompletion completion) override {
    auto done = std::make_shared<SettingsCompletion>(std::move(completion));
    [center_ getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
      (*done)(NotificationSettings{static_cast<AuthorizationStatus>(settings.authorizationStatus)});
    }];
  }

  void addNotificationRequest(const NotificationRequest& request,
                              AddCompletion completion) override {
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = nsString(request.content.title);
    content.body = nsString(request.content.body);
    content.sound = request.content.sound == NotificationSound::Default
                        ? UNNotificationSound.defaultSound
                        : nil;
    UNNotificationRequest* platformRequest =
        [UNNotificationRequest requestWithIdentifier:nsString(request.identifier)
                                             content:content
                                             trigger:nil];
    auto done = std::make_shared<AddCompletion>(std::move(completion));
    [center_ addNotificationRequest:platformRequest
              withCompletionHandler:^(NSError* error) {
                (*done)(notificationError(error));
              }];
  }

 private:
  UNUserNotificationCenter* center_;
};

}  // namespace

std::unique_ptr<NotificationCenter> makeSystemNotificationCenter() {
  return std::make_unique<UserNotificationCenter>();
}

int finishSystemNotificationCenter(std::unique_ptr<NotificationCenter> center, int status) {
  center.reset();
  return status;
}

}  // namespace vesk::notifications
