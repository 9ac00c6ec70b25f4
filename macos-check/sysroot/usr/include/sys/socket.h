// Declarations for the macOS compile check only: sending on a socket, as
// POSIX and Apple's manual page send(2) describe it. macOS has no
// MSG_NOSIGNAL (a socket's SO_NOSIGPIPE option serves instead), so it is not
// declared. Never used by a real build.
#ifndef VESK_MACOS_CHECK_SYS_SOCKET_H_
#define VESK_MACOS_CHECK_SYS_SOCKET_H_

#include <sys/types.h>

typedef uint32_t socklen_t;

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define AF_UNIX 1
#define AF_LOCAL AF_UNIX
#define PF_UNIX AF_UNIX

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_EOR 0x8
#define MSG_TRUNC 0x10
#define MSG_CTRUNC 0x20
#define MSG_WAITALL 0x40
#define MSG_DONTWAIT 0x80

#ifdef __cplusplus
extern "C" {
#endif

int socketpair(int domain, int type, int protocol, int socket_vector[2]);
ssize_t send(int socket, const void* buffer, size_t length, int flags);
ssize_t recv(int socket, void* buffer, size_t length, int flags);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_SYS_SOCKET_H_
