// Declarations for the macOS compile check only: signals, as the C standard,
// POSIX and Apple's manual page signal(3) describe them, with macOS's signal
// numbers. Never used by a real build.
#ifndef VESK_MACOS_CHECK_SIGNAL_H_
#define VESK_MACOS_CHECK_SIGNAL_H_

#include <sys/types.h>

typedef int sig_atomic_t;
typedef uint32_t sigset_t;

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 20
#define SIGUSR1 30
#define SIGUSR2 31

#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)
#define SIG_ERR ((void (*)(int))(-1))

#ifdef __cplusplus
extern "C" {
#endif

void (*signal(int sig, void (*func)(int)))(int);
int raise(int sig);
int kill(pid_t pid, int sig);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_SIGNAL_H_
