// Declarations for the macOS compile check only: flock, as Apple's manual
// page flock(2) describes it. Never used by a real build.
#ifndef VESK_MACOS_CHECK_SYS_FILE_H_
#define VESK_MACOS_CHECK_SYS_FILE_H_

#include <fcntl.h>

#define LOCK_SH 0x01
#define LOCK_EX 0x02
#define LOCK_NB 0x04
#define LOCK_UN 0x08

#ifdef __cplusplus
extern "C" {
#endif

int flock(int fd, int operation);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_SYS_FILE_H_
