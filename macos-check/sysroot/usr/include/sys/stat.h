// Declarations for the macOS compile check only: file status, as POSIX and
// Apple's manual page stat(2) describe it, in the 64-bit-inode layout.
// Never used by a real build.
#ifndef VESK_MACOS_CHECK_SYS_STAT_H_
#define VESK_MACOS_CHECK_SYS_STAT_H_

#include <sys/types.h>
#include <time.h>

// The time fields are named st_atimespec, st_mtimespec and st_ctimespec, not POSIX's st_atim
// style, so code that uses st_mtim does not compile against this header. st_birthtimespec holds
// the creation time.
struct stat {
  dev_t st_dev;
  mode_t st_mode;
  nlink_t st_nlink;
  ino_t st_ino;
  uid_t st_uid;
  gid_t st_gid;
  dev_t st_rdev;
  struct timespec st_atimespec;
  struct timespec st_mtimespec;
  struct timespec st_ctimespec;
  struct timespec st_birthtimespec;
  off_t st_size;
  blkcnt_t st_blocks;
  blksize_t st_blksize;
  uint32_t st_flags;
  uint32_t st_gen;
  int32_t st_lspare;
  int64_t st_qspare[2];
};

// File types are multi-bit codes, not single flags, so they must be masked with S_IFMT and
// compared, as the S_IS macros do. For example, 0100644 & 0170000 is 0100000, which is S_IFREG. A
// bare & test would mislead: S_IFLNK 0120000 shares a bit with S_IFCHR 0020000.
#define S_IFMT 0170000
#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFBLK 0060000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
// Each group mask is the union of its three bits: 0400 | 0200 | 0100 = 0700.
#define S_IRWXU 0000700
#define S_IRUSR 0000400
#define S_IWUSR 0000200
#define S_IXUSR 0000100
#define S_IRWXG 0000070
#define S_IRWXO 0000007
#define S_IRGRP 0000040
#define S_IWGRP 0000020
#define S_IXGRP 0000010
#define S_IROTH 0000004
#define S_IWOTH 0000002
#define S_IXOTH 0000001

#ifdef __cplusplus
extern "C" {
#endif

int stat(const char* path, struct stat* buf);
int lstat(const char* path, struct stat* buf);
int fstat(int fildes, struct stat* buf);
// fstatat resolves a relative path against the directory fd, or against the current directory when
// fd is AT_FDCWD.
int fstatat(int fd, const char* path, struct stat* buf, int flag);
// The mode is reduced by the process umask: mode 0777 with umask 022 creates 0755.
int mkdir(const char* path, mode_t mode);
int chmod(const char* path, mode_t mode);
int mkfifo(const char* path, mode_t mode);
int fchmod(int fildes, mode_t mode);
// umask sets the new mask and returns the old one, so reading the mask means calling it twice, the
// second time to restore the old value.
mode_t umask(mode_t cmask);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_SYS_STAT_H_
