// Declarations for the macOS compile check only: poll, as POSIX and Apple's
// manual page poll(2) describe it. Never used by a real build.
#ifndef VESK_MACOS_CHECK_POLL_H_
#define VESK_MACOS_CHECK_POLL_H_

struct pollfd {
  int fd;
  short events;
  short revents;
};
typedef unsigned int nfds_t;

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020

#ifdef __cplusplus
extern "C" {
#endif

int poll(struct pollfd* fds, nfds_t nfds, int timeout);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_POLL_H_
