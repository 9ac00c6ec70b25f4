// Declarations for the macOS compile check only: the POSIX threads calls that
// libc++ builds std::thread, std::mutex and std::condition_variable on, and
// GoogleTest and CMake's check for threads use. The
// objects are opaque, of macOS's sizes on 64-bit Intel; the initializer
// values are placeholders, since the check never runs what it compiles.
// Never used by a real build.
#ifndef VESK_MACOS_CHECK_PTHREAD_H_
#define VESK_MACOS_CHECK_PTHREAD_H_

#include <sched.h>
#include <sys/types.h>
#include <time.h>

typedef struct __vesk_pthread* pthread_t;
typedef unsigned long pthread_key_t;
typedef struct {
  long __signature;
  char __opaque[56];
} pthread_attr_t;
typedef struct {
  long __signature;
  char __opaque[56];
} pthread_mutex_t;
typedef struct {
  long __signature;
  char __opaque[8];
} pthread_mutexattr_t;
typedef struct {
  long __signature;
  char __opaque[40];
} pthread_cond_t;
typedef struct {
  long __signature;
  char __opaque[8];
} pthread_condattr_t;
typedef struct {
  long __signature;
  char __opaque[8];
} pthread_once_t;

#define PTHREAD_MUTEX_INITIALIZER {1, {0}}
#define PTHREAD_COND_INITIALIZER {2, {0}}
#define PTHREAD_ONCE_INIT {3, {0}}

#define PTHREAD_MUTEX_NORMAL 0
#define PTHREAD_MUTEX_ERRORCHECK 1
#define PTHREAD_MUTEX_RECURSIVE 2
#define PTHREAD_MUTEX_DEFAULT PTHREAD_MUTEX_NORMAL

#ifdef __cplusplus
extern "C" {
#endif

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
int pthread_join(pthread_t thread, void** value);
int pthread_detach(pthread_t thread);
pthread_t pthread_self(void);
int pthread_equal(pthread_t t1, pthread_t t2);
int pthread_cancel(pthread_t thread);
void pthread_exit(void* value) __attribute__((__noreturn__));
int pthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));

int pthread_mutexattr_init(pthread_mutexattr_t* attr);
int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type);
int pthread_mutexattr_destroy(pthread_mutexattr_t* attr);
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int pthread_mutex_lock(pthread_mutex_t* mutex);
int pthread_mutex_trylock(pthread_mutex_t* mutex);
int pthread_mutex_unlock(pthread_mutex_t* mutex);
int pthread_mutex_destroy(pthread_mutex_t* mutex);

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr);
int pthread_cond_signal(pthread_cond_t* cond);
int pthread_cond_broadcast(pthread_cond_t* cond);
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* abstime);
int pthread_cond_destroy(pthread_cond_t* cond);

int pthread_once(pthread_once_t* once_control, void (*init_routine)(void));

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int pthread_key_delete(pthread_key_t key);
void* pthread_getspecific(pthread_key_t key);
int pthread_setspecific(pthread_key_t key, const void* value);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_PTHREAD_H_
