// Declarations for the macOS compile check only: the parts of Foundation that
// our macOS backends use, with the signatures of Apple's public
// documentation. Never used by a real build.
#ifndef VESK_MACOS_CHECK_FOUNDATION_FOUNDATION_H_
#define VESK_MACOS_CHECK_FOUNDATION_FOUNDATION_H_

#include <objc/NSObject.h>

// A count of seconds as a double, as taken by NSTimer and NSDate and returned by systemUptime.
typedef double NSTimeInterval;
typedef NSUInteger NSStringEncoding;
// The encoding value that initWithBytes:length:encoding: takes for UTF-8 bytes.
enum : NSStringEncoding { NSUTF8StringEncoding = 4 };
// Sixteen bytes, the buffer that getUUIDBytes: fills.
typedef unsigned char uuid_t[16];

#ifdef __OBJC__

// Everything up to the matching #endif exists only when compiling Objective-C, and unannotated
// pointers within it are nonnull.
NS_ASSUME_NONNULL_BEGIN

@protocol NSCopying
- (id)copyWithZone:(nullable void*)zone;
@end

typedef struct {
  // The state of a for-in loop: state starts at zero, itemsPtr points at each batch of objects,
  // and the value at mutationsPtr must stay the same while the loop runs.
  unsigned long state;
  id __unsafe_unretained _Nullable* _Nullable itemsPtr;
  unsigned long* _Nullable mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

// NSArray adopts this, so for-in loops work over arrays.
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained _Nullable[_Nonnull])buffer
                                    count:(NSUInteger)len;
@end

@interface NSString : NSObject <NSCopying>
- (nullable instancetype)initWithBytes:(const void*)bytes
                                length:(NSUInteger)len
                              encoding:(NSStringEncoding)encoding;
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
// Nullable, so the C string can be NULL and must be checked before use.
@property(nullable, readonly) const char* UTF8String;
@end

@interface NSData : NSObject <NSCopying>
+ (instancetype)dataWithBytes:(nullable const void*)bytes length:(NSUInteger)length;
@property(readonly) NSUInteger length;
// Points at length bytes that belong to the NSData and stay valid only while it lives.
@property(readonly) const void* bytes;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)cnt;
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
// nil on an empty array, whereas objectAtIndex: needs an index below count.
@property(nullable, readonly) ObjectType firstObject;
@end

// clang-format off: it takes the superclass's type arguments for a protocol list
@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
// clang-format on
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
- (void)addObject:(ObjectType)anObject;
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSCopying>
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nonnull])keys
                                count:(NSUInteger)cnt;
// objects[i] is stored under keys[i] for each i below cnt; keys must conform to NSCopying because
// the dictionary copies them.
@end

typedef NSString* NSErrorDomain;

@interface NSError : NSObject <NSCopying>
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
// Copied on read, and used for messages alongside domain and code.
@property(readonly, copy) NSString* localizedDescription;
@end

@interface NSUUID : NSObject <NSCopying>
- (void)getUUIDBytes:(uuid_t)uuid;
@end

@interface NSURL : NSObject <NSCopying>
+ (nullable instancetype)URLWithString:(NSString*)URLString;
@end

@interface NSDate : NSObject <NSCopying>
+ (instancetype)dateWithTimeIntervalSinceNow:(NSTimeInterval)secs;
@end

@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo* processInfo;
// Seconds since the system booted, in the NSTimeInterval unit.
@property(readonly) NSTimeInterval systemUptime;
@end

@interface NSNotification : NSObject <NSCopying>
@end

@interface NSTimer : NSObject
+ (NSTimer*)timerWithTimeInterval:(NSTimeInterval)interval
                          repeats:(BOOL)repeats
                            block:(void (^)(NSTimer* timer))block;
- (void)invalidate;
@end

typedef NSString* NSRunLoopMode;
// The mode a timer is added in so that the main run loop fires it.
extern NSRunLoopMode const NSDefaultRunLoopMode;

// A timer made by timerWithTimeInterval:repeats:block: does not fire until addTimer:forMode:
// schedules it here.
@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* mainRunLoop;
- (void)addTimer:(NSTimer*)timer forMode:(NSRunLoopMode)mode;
- (void)runUntilDate:(NSDate*)limitDate;
// runUntilDate: keeps the loop and its timers running until a date such as
// dateWithTimeIntervalSinceNow: gives.
@end

NS_ASSUME_NONNULL_END

#endif  // __OBJC__

#endif  // VESK_MACOS_CHECK_FOUNDATION_FOUNDATION_H_
