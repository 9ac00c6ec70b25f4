// Declarations for the macOS compile check only: wide character classes, as
// the C standard describes them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_WCTYPE_H_
#define VESK_MACOS_CHECK_WCTYPE_H_

#include <wchar.h>

typedef unsigned long wctype_t;
typedef int wctrans_t;

#ifdef __cplusplus
extern "C" {
#endif

int iswalnum(wint_t wc);
int iswalpha(wint_t wc);
int iswblank(wint_t wc);
int iswcntrl(wint_t wc);
int iswdigit(wint_t wc);
int iswgraph(wint_t wc);
int iswlower(wint_t wc);
int iswprint(wint_t wc);
int iswpunct(wint_t wc);
int iswspace(wint_t wc);
int iswupper(wint_t wc);
int iswxdigit(wint_t wc);
int iswctype(wint_t wc, wctype_t charclass);
wctype_t wctype(const char* property);
wint_t towlower(wint_t wc);
wint_t towupper(wint_t wc);
wint_t towctrans(wint_t wc, wctrans_t desc);
wctrans_t wctrans(const char* property);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_WCTYPE_H_
