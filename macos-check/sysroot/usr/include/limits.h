// Declarations for the macOS compile check only: the POSIX limits of macOS
// that our sources use. The compiler's own <limits.h> defines the C
// standard's and includes this one. Never used by a real build.
#ifndef VESK_MACOS_CHECK_LIMITS_H_
#define VESK_MACOS_CHECK_LIMITS_H_

#define PIPE_BUF 512
#define PATH_MAX 1024
#define NAME_MAX 255
#define IOV_MAX 1024
#define SSIZE_MAX 0x7fffffffffffffffL

#endif  // VESK_MACOS_CHECK_LIMITS_H_
