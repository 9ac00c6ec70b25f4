// Declarations for the macOS compile check only: open and fcntl with the
// flag values of macOS, as Apple's manual pages open(2) and fcntl(2) describe
// them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_FCNTL_H_
#define VESK_MACOS_CHECK_FCNTL_H_

#include <sys/types.h>

#define O_RDONLY 0x0000
#define O_WRONLY 0x0001
#define O_RDWR 0x0002
#define O_ACCMODE 0x0003
#define O_NONBLOCK 0x00000004
#define O_APPEND 0x00000008
#define O_SHLOCK 0x00000010
#define O_EXLOCK 0x00000020
#define O_NOFOLLOW 0x00000100
#define O_CREAT 0x00000200
#define O_TRUNC 0x00000400
#define O_EXCL 0x00000800
#define O_NOCTTY 0x00020000
#define O_DIRECTORY 0x00100000
#define O_CLOEXEC 0x01000000

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_DUPFD_CLOEXEC 67
#define FD_CLOEXEC 1

#define AT_FDCWD -2

#ifdef __cplusplus
extern "C" {
#endif

int open(const char* path, int oflag, ...);
int openat(int fd, const char* path, int oflag, ...);
int fcntl(int fildes, int cmd, ...);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_FCNTL_H_
