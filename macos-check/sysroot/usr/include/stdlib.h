// Declarations for the macOS compile check only: the general utilities that
// libc++ and the libraries our sources include refer to, as the C standard and
// Apple's manual pages describe them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_STDLIB_H_
#define VESK_MACOS_CHECK_STDLIB_H_

#include <stddef.h>
#include <sys/types.h>

// Each of these structs holds the quotient and remainder of one division. C rounds the quotient
// toward zero, so the remainder takes the numerator's sign: div(-7, 2) gives quot -3 and rem -1.
typedef struct {
  int quot;
  int rem;
} div_t;
typedef struct {
  long quot;
  long rem;
} ldiv_t;
typedef struct {
  long long quot;
  long long rem;
} lldiv_t;

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
// rand returns values from 0 through 0x7fffffff (2147483647).
#define RAND_MAX 0x7fffffff

#ifdef __cplusplus
extern "C" {
#endif

// mkdtemp replaces the trailing X characters of path_template in place, so the argument must be a
// writable array and not a string literal. It returns path_template on success and null on
// failure.
char* mkdtemp(char* path_template);
// A usable pseudo-terminal needs these calls in order: posix_openpt opens the master, grantpt and
// then unlockpt prepare the slave, and ptsname gives the slave's path to open.
int posix_openpt(int oflag);
int grantpt(int fildes);
int unlockpt(int fildes);
char* ptsname(int fildes);

// MB_CUR_MAX is a call on each use, not a constant, because the maximum number of bytes per
// character follows the current locale's LC_CTYPE. The cast to size_t makes comparisons with
// buffer sizes unsigned.
int ___mb_cur_max(void);
#define MB_CUR_MAX ((size_t)___mb_cur_max())

void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* ptr, size_t size);
void free(void* ptr);
// posix_memalign returns an error number instead of setting errno. The alignment must be a power
// of two and a multiple of sizeof(void*), and the memory is released with free.
int posix_memalign(void** memptr, size_t alignment, size_t size);
void* aligned_alloc(size_t alignment, size_t size);  // macOS 10.15

// The noreturn attribute tells the compiler that control never comes back from these calls, so a
// function that ends in abort() needs no return statement after it.
void abort(void) __attribute__((__noreturn__));
void exit(int status) __attribute__((__noreturn__));
void _Exit(int status) __attribute__((__noreturn__));
int atexit(void (*function)(void));
char* getenv(const char* name);
int system(const char* command);

int abs(int i);
long labs(long i);
long long llabs(long long i);
div_t div(int numerator, int denominator);
ldiv_t ldiv(long numerator, long denominator);
lldiv_t lldiv(long long numerator, long long denominator);

int atoi(const char* s);
long atol(const char* s);
long long atoll(const char* s);
double atof(const char* s);
// These functions set *end to the first character they did not convert; with "12ab" in base 10,
// strtol returns 12 and end points at 'a'. On overflow they return the type's limit and set errno
// to ERANGE, so a caller must clear errno first to tell a real maximum from an overflow.
long strtol(const char* s, char** end, int base);
long long strtoll(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
unsigned long long strtoull(const char* s, char** end, int base);
float strtof(const char* s, char** end);
double strtod(const char* s, char** end);
long double strtold(const char* s, char** end);

int rand(void);
void srand(unsigned start);
// bsearch needs the array sorted by the same compare function. If several elements match the key,
// it may return any one of them.
void* bsearch(const void* key, const void* base, size_t count, size_t size,
              int (*compare)(const void*, const void*));
void qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*));

int mblen(const char* s, size_t n);
int mbtowc(wchar_t* pwc, const char* s, size_t n);
int wctomb(char* s, wchar_t wc);
size_t mbstowcs(wchar_t* dst, const char* src, size_t n);
size_t wcstombs(char* dst, const wchar_t* src, size_t n);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_STDLIB_H_
