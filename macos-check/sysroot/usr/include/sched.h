// Declarations for the macOS compile check only: sched_yield, which libc++'s
// std::this_thread::yield calls (POSIX). Never used by a real build.
#ifndef VESK_MACOS_CHECK_SCHED_H_
#define VESK_MACOS_CHECK_SCHED_H_

#ifdef __cplusplus
extern "C" {
#endif

int sched_yield(void);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_SCHED_H_
