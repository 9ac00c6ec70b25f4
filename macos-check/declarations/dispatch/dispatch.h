// Declarations for the macOS compile check only: the dispatch calls our macOS
// backends use, as Apple documents them. Under Objective-C with ARC, dispatch
// objects are Objective-C objects, as in the system's own header. Never used
// by a real build.
#ifndef VESK_MACOS_CHECK_DISPATCH_DISPATCH_H_
#define VESK_MACOS_CHECK_DISPATCH_DISPATCH_H_

#include <stdint.h>

#ifdef __OBJC__
#include <objc/NSObject.h>
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_main <OS_dispatch_queue>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_main>* dispatch_queue_main_t;
#else
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_s* dispatch_queue_main_t;
#endif

typedef uint64_t dispatch_time_t;
typedef void (^dispatch_block_t)(void);

#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_SEC 1000000000ull

#ifdef __cplusplus
extern "C" {
#endif

dispatch_queue_main_t dispatch_get_main_queue(void);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_DISPATCH_DISPATCH_H_
