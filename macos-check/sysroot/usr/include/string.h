// Declarations for the macOS compile check only: the string and memory calls
// of the C standard, with the macOS additions our sources and libc++ use, as
// Apple's manual pages describe them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_STRING_H_
#define VESK_MACOS_CHECK_STRING_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memchr(const void* s, int c, size_t n);
int memcmp(const void* s1, const void* s2, size_t n);
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t maxlen);
char* strdup(const char* s1);
int strcmp(const char* s1, const char* s2);
int strncmp(const char* s1, const char* s2, size_t n);
int strcoll(const char* s1, const char* s2);
size_t strxfrm(char* dst, const char* src, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* s1, const char* s2);
char* strncat(char* s1, const char* s2, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strpbrk(const char* s, const char* charset);
char* strstr(const char* big, const char* little);
size_t strspn(const char* s, const char* charset);
size_t strcspn(const char* s, const char* charset);
char* strtok(char* str, const char* sep);
char* strerror(int errnum);
int strerror_r(int errnum, char* strerrbuf, size_t buflen);  // the POSIX form: 0 or an error number

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_STRING_H_
