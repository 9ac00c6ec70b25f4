// Declarations for the macOS compile check only: the Objective-C root class
// and the scalar types every framework header below builds on, written from
// Apple's public documentation. Never used by a real build.
#ifndef VESK_MACOS_CHECK_OBJC_NSOBJECT_H_
#define VESK_MACOS_CHECK_OBJC_NSOBJECT_H_

#include <stddef.h>
#include <stdint.h>

// BOOL is signed char on Intel Macs (the helpers' target) and bool on Apple
// silicon; the check compiles for Intel.
typedef signed char BOOL;
#ifdef __cplusplus
#define nil nullptr
#else
#define nil ((void*)0)
#endif
#define YES __objc_yes
#define NO __objc_no

typedef long NSInteger;
typedef unsigned long NSUInteger;

#define NS_ENUM(type, name) \
  enum name : type name;    \
  enum name : type
#define NS_OPTIONS(type, name) \
  enum name : type name;       \
  enum name : type
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")

#ifdef __OBJC__

NS_ASSUME_NONNULL_BEGIN

@class NSString;

@protocol NSObject
- (BOOL)isEqual:(nullable id)object;
@property(readonly) NSUInteger hash;
@end

__attribute__((objc_root_class))
// clang-format off: it takes the protocol list for type parameters
@interface NSObject <NSObject> {
  Class isa;
}
// clang-format on
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end

NS_ASSUME_NONNULL_END

#endif  // __OBJC__

#endif  // VESK_MACOS_CHECK_OBJC_NSOBJECT_H_
