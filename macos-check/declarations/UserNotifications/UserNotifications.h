// Declarations for the macOS compile check only: the notification centre as
// our macOS backend uses it, with the types, values and signatures of Apple's
// public documentation. Never used by a real build.
#ifndef VESK_MACOS_CHECK_USERNOTIFICATIONS_USERNOTIFICATIONS_H_
#define VESK_MACOS_CHECK_USERNOTIFICATIONS_USERNOTIFICATIONS_H_

#include <Foundation/Foundation.h>

// Within this scope, only pointers marked nullable, such as the sound or the trigger, may be nil.
NS_ASSUME_NONNULL_BEGIN

typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
  // Bit flags combined with | when authorization is requested; Alert | Sound is 4 | 2 = 6.
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
};

// Read from the settings that getNotificationSettingsWithCompletionHandler: delivers, not returned
// directly.
typedef NS_ENUM(NSInteger, UNAuthorizationStatus) {
  UNAuthorizationStatusNotDetermined = 0,
  UNAuthorizationStatusDenied = 1,
  UNAuthorizationStatusAuthorized = 2,
  UNAuthorizationStatusProvisional = 3,
  UNAuthorizationStatusEphemeral = 4,
};

// A settings object is received only as the argument of that completion block.
@interface UNNotificationSettings : NSObject <NSCopying>
@property(readonly, nonatomic) UNAuthorizationStatus authorizationStatus;
@end

@interface UNNotificationSound : NSObject <NSCopying>
@property(class, readonly, copy) UNNotificationSound* defaultSound;
@end

@interface UNNotificationContent : NSObject <NSCopying>
@end

@interface UNMutableNotificationContent : UNNotificationContent
@property(nonatomic, copy) NSString* title;
@property(nonatomic, copy) NSString* body;
// nil leaves a notification silent; defaultSound is the value to assign for the standard sound.
@property(nonatomic, copy, nullable) UNNotificationSound* sound;
@end

@interface UNNotificationTrigger : NSObject <NSCopying>
@end

@interface UNNotificationRequest : NSObject <NSCopying>
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(nullable UNNotificationTrigger*)trigger;
// A nil trigger delivers the request right away instead of on a schedule.
@end

@interface UNUserNotificationCenter : NSObject
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:
                          (void (^)(BOOL granted, NSError* _Nullable error))completionHandler;
- (void)getNotificationSettingsWithCompletionHandler:
    (void (^)(UNNotificationSettings* settings))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
// Each of these calls reports its outcome through a block rather than a return value, so the
// results arrive after the call has returned.
@end

NS_ASSUME_NONNULL_END

#endif  // VESK_MACOS_CHECK_USERNOTIFICATIONS_USERNOTIFICATIONS_H_
