// Declarations for the macOS compile check only: the parts of AppKit that our
// macOS backends use (the application object and the sharing service), with
// the signatures of Apple's public documentation. Never used by a real build.
#ifndef VESK_MACOS_CHECK_APPKIT_APPKIT_H_
#define VESK_MACOS_CHECK_APPKIT_APPKIT_H_

#include <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, NSApplicationActivationPolicy) {
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
};

@class NSApplication;

@protocol NSApplicationDelegate <NSObject>
@optional
- (void)applicationWillTerminate:(NSNotification*)notification;
@end

@interface NSApplication : NSObject
@property(class, readonly, strong) __kindof NSApplication* sharedApplication;
@property(nullable, weak) id<NSApplicationDelegate> delegate;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)activateIgnoringOtherApps:(BOOL)flag;
- (void)run;
- (void)terminate:(nullable id)sender;
@end

extern __kindof NSApplication* _Null_unspecified NSApp;

typedef NSString* NSSharingServiceName;
extern NSSharingServiceName const NSSharingServiceNameSendViaAirDrop;

@class NSSharingService;

@protocol NSSharingServiceDelegate <NSObject>
@optional
- (void)sharingService:(NSSharingService*)sharingService
    didFailToShareItems:(NSArray*)items
                  error:(NSError*)error;
- (void)sharingService:(NSSharingService*)sharingService didShareItems:(NSArray*)items;
@end

@interface NSSharingService : NSObject
+ (nullable NSSharingService*)sharingServiceNamed:(NSSharingServiceName)serviceName;
@property(nullable, weak) id<NSSharingServiceDelegate> delegate;
- (BOOL)canPerformWithItems:(nullable NSArray*)items;
- (void)performWithItems:(NSArray*)items;
@end

NS_ASSUME_NONNULL_END

#endif  // VESK_MACOS_CHECK_APPKIT_APPKIT_H_
