// Declarations for the macOS compile check only: <TargetConditionals.h>'s
// description of the target, a Mac with an Intel processor. Never used by a
// real build.
#ifndef VESK_MACOS_CHECK_TARGETCONDITIONALS_H_
#define VESK_MACOS_CHECK_TARGETCONDITIONALS_H_

#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
#define TARGET_OS_IOS 0
#define TARGET_OS_TV 0
#define TARGET_OS_WATCH 0
#define TARGET_OS_SIMULATOR 0
#define TARGET_CPU_X86_64 1
#define TARGET_CPU_ARM64 0

#endif  // VESK_MACOS_CHECK_TARGETCONDITIONALS_H_
