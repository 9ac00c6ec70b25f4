// The Application on macOS: AppKit's shared application, whose event loop
// serves the main dispatch queue.
//
// The application object is made on first use, so "status" never touches
// AppKit. terminate() goes through -[NSApplication terminate:]; our delegate
// ends the process with _exit(0) once AppKit announces the termination, as the
// Linux application does: the program has given its output queue its time to
// reach file descriptor 1 before it terminates, and skipping exit handlers
// avoids racing static destructors against the threads that may still be
// blocked (the input watch in read(2), the output queue in write(2)).
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/application.h"
#include "platform/system.h"

@interface VeskApplicationDelegate : NSObject <NSApplicationDelegate>
@end

@implementation VeskApplicationDelegate
- (void)applicationWillTerminate:(NSNotification*)notification {
  _exit(0);
}
@end

namespace vesk::bluetooth {
namespace {

// Rounded up: a timer must never fire before its delay has passed.
dispatch_time_t after(double seconds) {
  double nanoseconds = std::ceil(std::max(seconds, 0.0) * static_cast<double>(NSEC_PER_SEC));
  return dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(nanoseconds));
}

// A block owns its own copy of the work: the std::function is shared, not
// copied again for every copy of the block the queue makes.
dispatch_block_t blockFor(std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  return ^{
    (*shared)();
  };
}

class AppKitApplication final : public Application {
 public:
  void setAccessoryPolicy() override {
    [application() setActivationPolicy:NSApplicationActivationPolicyAccessory];
  }

  void activate() override { [application() activateIgnoringOtherApps:YES]; }

  void run() override { [application() run]; }

  void runFor(double seconds) override {
    (void)application();
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:std::max(seconds, 0.0)];
    // A run loop without a source or timer returns at once; this timer keeps
    // the main run loop (and with it the main queue) served until the deadline.
    NSTimer* keepAlive = [NSTimer timerWithTimeInterval:std::max(seconds, 0.0)
                                                repeats:NO
                                                  block:^(NSTimer*){
                                                  }];
    [NSRunLoop.mainRunLoop addTimer:keepAlive forMode:NSDefaultRunLoopMode];
    [NSRunLoop.mainRunLoop runUntilDate:deadline];
    [keepAlive invalidate];
  }

  [[noreturn]] void terminate() override {
    if (NSApp != nil) [NSApp terminate:nil];
    // No application was ever made, or AppKit declined to end the process.
    _exit(0);
  }

  void async(std::function<void()> work) override {
    dispatch_async(dispatch_get_main_queue(), blockFor(std::move(work)));
  }

  void asyncAfter(double seconds, std::function<void()> work) override {
    dispatch_after(after(seconds), dispatch_get_main_queue(), blockFor(std::move(work)));
  }

  double uptime() override { return NSProcessInfo.processInfo.systemUptime; }

 private:
  NSApplication* application() {
    if (delegate_ == nil) {
      delegate_ = [[VeskApplicationDelegate alloc] init];
      // The application holds its delegate weakly; delegate_ keeps it alive.
      NSApplication.sharedApplication.delegate = delegate_;
    }
    return NSApp;
  }

  VeskApplicationDelegate* delegate_ = nil;
};

}  // namespace

Application& systemApplication() {
  static AppKitApplication application;
  return application;
}

}  // namespace vesk::bluetooth
