// Declarations for the macOS compile check only: directory reading, as POSIX
// and Apple's manual page directory(3) describe it. DIR stays opaque. Never
// used by a real build.
#ifndef VESK_MACOS_CHECK_DIRENT_H_
#define VESK_MACOS_CHECK_DIRENT_H_

#include <sys/types.h>

typedef struct __vesk_dir DIR;

struct dirent {
  uint64_t d_ino;
  uint64_t d_seekoff;
  uint16_t d_reclen;
  uint16_t d_namlen;
  uint8_t d_type;
  char d_name[1024];
};

#ifdef __cplusplus
extern "C" {
#endif

DIR* opendir(const char* path);
DIR* fdopendir(int fd);  // macOS 10.10
struct dirent* readdir(DIR* dirp);
int closedir(DIR* dirp);
int dirfd(DIR* dirp);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_DIRENT_H_
