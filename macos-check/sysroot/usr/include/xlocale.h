// Declarations for the macOS compile check only: the locale_t object and the
// "_l" calls that take one, which libc++ uses on Apple systems for its
// <locale> (Apple's manual page xlocale(3)). Never used by a real build.
#ifndef VESK_MACOS_CHECK_XLOCALE_H_
#define VESK_MACOS_CHECK_XLOCALE_H_

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

// locale_t is only a pointer to an incomplete struct, so callers can hold, pass and compare
// handles but never look inside one.
typedef struct __vesk_locale* locale_t;
// wint_t repeats the typedef from wchar.h with the same type, which C11 and C++ both allow.
// wctype_t matches wctype.h, which this header does not include. A redeclaration with a different
// type would stop the build when both headers are included.
typedef int wint_t;
typedef unsigned long wctype_t;

// Each category takes its own bit so that masks can be ORed for newlocale and querylocale. For
// example, LC_CTYPE_MASK | LC_NUMERIC_MASK is 2 | 16 = 18.
#define LC_COLLATE_MASK (1 << 0)
#define LC_CTYPE_MASK (1 << 1)
#define LC_MESSAGES_MASK (1 << 2)
#define LC_MONETARY_MASK (1 << 3)
#define LC_NUMERIC_MASK (1 << 4)
#define LC_TIME_MASK (1 << 5)
// All six bits together: 1 + 2 + 4 + 8 + 16 + 32 = 63.
#define LC_ALL_MASK                                                                          \
  (LC_COLLATE_MASK | LC_CTYPE_MASK | LC_MESSAGES_MASK | LC_MONETARY_MASK | LC_NUMERIC_MASK | \
   LC_TIME_MASK)
// A sentinel pointer made from -1, so it never compares equal to a null locale_t.
#define LC_GLOBAL_LOCALE ((locale_t)(-1))

// These are declared at file scope so that the prototypes below refer to the same struct types as
// the rest of the program. In C, a struct first named inside a parameter list would be a
// different, prototype-scoped type.
struct lconv;
struct tm;

#ifdef __cplusplus
extern "C" {
#endif

// In POSIX, newlocale builds a handle from the categories in mask, layered over base. freelocale
// releases a handle. uselocale sets the calling thread's locale and returns the one it replaced.
locale_t newlocale(int mask, const char* locale, locale_t base);
locale_t duplocale(locale_t loc);
int freelocale(locale_t loc);
locale_t uselocale(locale_t loc);
const char* querylocale(int mask, locale_t loc);
struct lconv* localeconv_l(locale_t loc);

int ___mb_cur_max_l(locale_t loc);
// The cast lets the result be compared with byte counts of type size_t without a signed/unsigned
// mismatch.
#define MB_CUR_MAX_L(loc) ((size_t)___mb_cur_max_l(loc))

// Each "_l" call takes the same arguments as its plain ctype.h or wctype.h namesake, plus the
// locale as the last argument.
int isalnum_l(int c, locale_t loc);
int isalpha_l(int c, locale_t loc);
int isblank_l(int c, locale_t loc);
int iscntrl_l(int c, locale_t loc);
int isdigit_l(int c, locale_t loc);
int isgraph_l(int c, locale_t loc);
int islower_l(int c, locale_t loc);
int isprint_l(int c, locale_t loc);
int ispunct_l(int c, locale_t loc);
int isspace_l(int c, locale_t loc);
int isupper_l(int c, locale_t loc);
int isxdigit_l(int c, locale_t loc);
int tolower_l(int c, locale_t loc);
int toupper_l(int c, locale_t loc);

int iswalnum_l(wint_t wc, locale_t loc);
int iswalpha_l(wint_t wc, locale_t loc);
int iswblank_l(wint_t wc, locale_t loc);
int iswcntrl_l(wint_t wc, locale_t loc);
int iswdigit_l(wint_t wc, locale_t loc);
int iswgraph_l(wint_t wc, locale_t loc);
int iswlower_l(wint_t wc, locale_t loc);
int iswprint_l(wint_t wc, locale_t loc);
int iswpunct_l(wint_t wc, locale_t loc);
int iswspace_l(wint_t wc, locale_t loc);
int iswupper_l(wint_t wc, locale_t loc);
int iswxdigit_l(wint_t wc, locale_t loc);
int iswctype_l(wint_t wc, wctype_t charclass, locale_t loc);
wctype_t wctype_l(const char* property, locale_t loc);
wint_t towlower_l(wint_t wc, locale_t loc);
wint_t towupper_l(wint_t wc, locale_t loc);

int strcoll_l(const char* s1, const char* s2, locale_t loc);
size_t strxfrm_l(char* dst, const char* src, size_t n, locale_t loc);
int wcscoll_l(const wchar_t* s1, const wchar_t* s2, locale_t loc);
size_t wcsxfrm_l(wchar_t* dst, const wchar_t* src, size_t n, locale_t loc);
size_t strftime_l(char* s, size_t maxsize, const char* format, const struct tm* timeptr,
                  locale_t loc);

long long strtoll_l(const char* s, char** end, int base, locale_t loc);
unsigned long long strtoull_l(const char* s, char** end, int base, locale_t loc);
float strtof_l(const char* s, char** end, locale_t loc);
double strtod_l(const char* s, char** end, locale_t loc);
long double strtold_l(const char* s, char** end, locale_t loc);

wint_t btowc_l(int c, locale_t loc);
int wctob_l(wint_t c, locale_t loc);
// The restartable conversions carry an mbstate_t, which is why wchar.h is included above.
size_t mbrlen_l(const char* s, size_t n, mbstate_t* ps, locale_t loc);
size_t mbrtowc_l(wchar_t* pwc, const char* s, size_t n, mbstate_t* ps, locale_t loc);
int mbtowc_l(wchar_t* pwc, const char* s, size_t n, locale_t loc);
size_t mbsrtowcs_l(wchar_t* dst, const char** src, size_t len, mbstate_t* ps, locale_t loc);
size_t mbsnrtowcs_l(wchar_t* dst, const char** src, size_t nms, size_t len, mbstate_t* ps,
                    locale_t loc);
size_t wcrtomb_l(char* s, wchar_t wc, mbstate_t* ps, locale_t loc);
size_t wcsnrtombs_l(char* dst, const wchar_t** src, size_t nwc, size_t len, mbstate_t* ps,
                    locale_t loc);

// In the formatted calls the locale comes before the format, because the variadic arguments must
// follow the format directly.
int snprintf_l(char* str, size_t size, locale_t loc, const char* format, ...);
int asprintf_l(char** ret, locale_t loc, const char* format, ...);
int sscanf_l(const char* s, locale_t loc, const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_XLOCALE_H_
