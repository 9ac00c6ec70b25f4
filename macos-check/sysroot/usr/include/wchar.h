// Declarations for the macOS compile check only: the wide-character calls
// that libc++'s <cwchar> and <string> refer to, as the C standard and Apple's
// manual pages describe them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_WCHAR_H_
#define VESK_MACOS_CHECK_WCHAR_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

typedef int wint_t;
// The conversion state: 128 opaque bytes, aligned for a long long.
typedef union {
  char __bytes[128];
  long long __align;
} mbstate_t;

#define WEOF ((wint_t)(-1))

#ifdef __cplusplus
extern "C" {
#endif

size_t wcslen(const wchar_t* s);
int wcscmp(const wchar_t* s1, const wchar_t* s2);
int wcsncmp(const wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wcscpy(wchar_t* dst, const wchar_t* src);
wchar_t* wcsncpy(wchar_t* dst, const wchar_t* src, size_t n);
wchar_t* wcschr(const wchar_t* s, wchar_t c);
wchar_t* wcsrchr(const wchar_t* s, wchar_t c);
wchar_t* wcspbrk(const wchar_t* s, const wchar_t* set);
wchar_t* wcsstr(const wchar_t* big, const wchar_t* little);
wchar_t* wmemchr(const wchar_t* s, wchar_t c, size_t n);
int wmemcmp(const wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wmemcpy(wchar_t* dst, const wchar_t* src, size_t n);
wchar_t* wmemmove(wchar_t* dst, const wchar_t* src, size_t n);
wchar_t* wmemset(wchar_t* s, wchar_t c, size_t n);
wint_t btowc(int c);
int wctob(wint_t c);
size_t mbrlen(const char* s, size_t n, mbstate_t* ps);
size_t mbrtowc(wchar_t* pwc, const char* s, size_t n, mbstate_t* ps);
size_t wcrtomb(char* s, wchar_t wc, mbstate_t* ps);
int mbsinit(const mbstate_t* ps);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_WCHAR_H_
