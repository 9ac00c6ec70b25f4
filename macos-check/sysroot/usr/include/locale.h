// Declarations for the macOS compile check only: locales, as the C standard
// and Apple's manual pages describe them, with the per-thread locale calls
// that libc++ uses on Apple systems (see xlocale.h). Never used by a real
// build.
#ifndef VESK_MACOS_CHECK_LOCALE_H_
#define VESK_MACOS_CHECK_LOCALE_H_

#include <stddef.h>

struct lconv {
  char* decimal_point;
  char* thousands_sep;
  char* grouping;
  char* int_curr_symbol;
  char* currency_symbol;
  char* mon_decimal_point;
  char* mon_thousands_sep;
  char* mon_grouping;
  char* positive_sign;
  char* negative_sign;
  char int_frac_digits;
  char frac_digits;
  char p_cs_precedes;
  char p_sep_by_space;
  char n_cs_precedes;
  char n_sep_by_space;
  char p_sign_posn;
  char n_sign_posn;
  char int_p_cs_precedes;
  char int_n_cs_precedes;
  char int_p_sep_by_space;
  char int_n_sep_by_space;
  char int_p_sign_posn;
  char int_n_sign_posn;
};

#define LC_ALL 0
#define LC_COLLATE 1
#define LC_CTYPE 2
#define LC_MONETARY 3
#define LC_NUMERIC 4
#define LC_TIME 5
#define LC_MESSAGES 6

#ifdef __cplusplus
extern "C" {
#endif

char* setlocale(int category, const char* locale);
struct lconv* localeconv(void);

#ifdef __cplusplus
}
#endif

#include <xlocale.h>

#endif  // VESK_MACOS_CHECK_LOCALE_H_
