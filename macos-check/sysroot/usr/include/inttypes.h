// Declarations for the macOS compile check only: the C standard's
// <inttypes.h>, for the conversions libc++'s <cinttypes> names. The printf
// macros our sources and libraries use are not needed: {fmt} formats instead.
// Never used by a real build.
#ifndef VESK_MACOS_CHECK_INTTYPES_H_
#define VESK_MACOS_CHECK_INTTYPES_H_

#include <stddef.h>
#include <stdint.h>

typedef struct {
  intmax_t quot;
  intmax_t rem;
} imaxdiv_t;

#ifdef __cplusplus
extern "C" {
#endif

intmax_t imaxabs(intmax_t j);
imaxdiv_t imaxdiv(intmax_t numer, intmax_t denom);
intmax_t strtoimax(const char* nptr, char** endptr, int base);
uintmax_t strtoumax(const char* nptr, char** endptr, int base);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_INTTYPES_H_
