// Declarations for the macOS compile check only: the system's scalar types as
// they are on 64-bit Intel Macs, from Apple's documentation of the C library.
// Never used by a real build.
#ifndef VESK_MACOS_CHECK_SYS_TYPES_H_
#define VESK_MACOS_CHECK_SYS_TYPES_H_

#include <stddef.h>
#include <stdint.h>

// The fixed-width names the C library's own headers (and libc++ on Apple
// platforms, for its character classes) build on.
typedef int32_t __int32_t;
typedef uint32_t __uint32_t;
typedef int64_t __int64_t;
typedef uint64_t __uint64_t;

typedef int32_t dev_t;
typedef uint64_t ino_t;  // 64-bit inode numbers, the only kind since macOS 10.6
typedef uint16_t mode_t;
typedef uint16_t nlink_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
typedef uint32_t id_t;
typedef int32_t pid_t;
typedef int64_t off_t;
typedef long ssize_t;
typedef int32_t blksize_t;
typedef int64_t blkcnt_t;
typedef long time_t;
typedef unsigned long clock_t;
typedef uint32_t useconds_t;
typedef int32_t suseconds_t;

#endif  // VESK_MACOS_CHECK_SYS_TYPES_H_
