// Declarations for the macOS compile check only: the calls of <strings.h>
// that GoogleTest makes. Never used by a real build.
#ifndef VESK_MACOS_CHECK_STRINGS_H_
#define VESK_MACOS_CHECK_STRINGS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int strcasecmp(const char* s1, const char* s2);
int strncasecmp(const char* s1, const char* s2, size_t n);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_STRINGS_H_
