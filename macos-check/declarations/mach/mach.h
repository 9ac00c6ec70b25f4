// Declarations for the macOS compile check only: the Mach types and the task
// port call that IOKit's user-client calls take, as Apple documents them.
// Never used by a real build.
#ifndef VESK_MACOS_CHECK_MACH_MACH_H_
#define VESK_MACOS_CHECK_MACH_MACH_H_

typedef int kern_return_t;
typedef unsigned int natural_t;
typedef natural_t mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t task_port_t;

#define KERN_SUCCESS 0

#ifdef __cplusplus
extern "C" {
#endif

// The calling task's own port; the caller does not own a reference to it.
mach_port_t mach_task_self(void);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_MACH_MACH_H_
