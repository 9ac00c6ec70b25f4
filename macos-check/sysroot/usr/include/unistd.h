// Declarations for the macOS compile check only: the POSIX calls on file
// descriptors and processes that our sources make, as Apple's manual pages
// describe them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_UNISTD_H_
#define VESK_MACOS_CHECK_UNISTD_H_

#include <stddef.h>
#include <sys/types.h>

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

#define F_OK 0
#define X_OK (1 << 0)
#define W_OK (1 << 1)
#define R_OK (1 << 2)

#ifdef __cplusplus
extern "C" {
#endif

int access(const char* path, int mode);
int chdir(const char* path);
int rmdir(const char* path);
int link(const char* path1, const char* path2);
int symlink(const char* path1, const char* path2);
int chown(const char* path, uid_t owner, gid_t group);

ssize_t read(int fildes, void* buf, size_t nbyte);
ssize_t write(int fildes, const void* buf, size_t nbyte);
int close(int fildes);
int dup(int fildes);
int dup2(int fildes, int fildes2);
int pipe(int fildes[2]);
off_t lseek(int fildes, off_t offset, int whence);
int fsync(int fildes);
int unlink(const char* path);
int isatty(int fildes);
unsigned sleep(unsigned seconds);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
pid_t getpid(void);
void _exit(int status) __attribute__((__noreturn__));

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_UNISTD_H_
