// Declarations for the macOS compile check only: time values and clocks, as
// the C standard, POSIX and Apple's manual pages describe them (clock_gettime
// and the uptime clocks exist from macOS 10.12). Never used by a real build.
#ifndef VESK_MACOS_CHECK_TIME_H_
#define VESK_MACOS_CHECK_TIME_H_

#include <stddef.h>
#include <sys/types.h>

struct timespec {
  time_t tv_sec;
  long tv_nsec;
};

struct tm {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  int tm_mon;
  int tm_year;
  int tm_wday;
  int tm_yday;
  int tm_isdst;
  long tm_gmtoff;
  char* tm_zone;
};

#define CLOCKS_PER_SEC 1000000
#define TIME_UTC 1

typedef enum {
  CLOCK_REALTIME = 0,
  CLOCK_MONOTONIC_RAW = 4,
  CLOCK_MONOTONIC_RAW_APPROX = 5,
  CLOCK_MONOTONIC = 6,
  CLOCK_UPTIME_RAW = 8,
  CLOCK_UPTIME_RAW_APPROX = 9,
  CLOCK_PROCESS_CPUTIME_ID = 12,
  CLOCK_THREAD_CPUTIME_ID = 16,
} clockid_t;

#ifdef __cplusplus
extern "C" {
#endif

clock_t clock(void);
time_t time(time_t* tloc);
double difftime(time_t time1, time_t time0);
time_t mktime(struct tm* timeptr);
int timespec_get(struct timespec* ts, int base);  // macOS 10.15
char* asctime(const struct tm* timeptr);
char* ctime(const time_t* clock);
struct tm* gmtime(const time_t* clock);
struct tm* localtime(const time_t* clock);
struct tm* gmtime_r(const time_t* clock, struct tm* result);
struct tm* localtime_r(const time_t* clock, struct tm* result);
size_t strftime(char* s, size_t maxsize, const char* format, const struct tm* timeptr);
int nanosleep(const struct timespec* rqtp, struct timespec* rmtp);
int clock_gettime(clockid_t clock_id, struct timespec* tp);
int clock_getres(clockid_t clock_id, struct timespec* tp);
uint64_t clock_gettime_nsec_np(clockid_t clock_id);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_TIME_H_
