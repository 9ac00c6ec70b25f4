// Declarations for the macOS compile check only: message catalogues, which
// libc++'s std::messages is built on (POSIX, Apple's manual page catopen(3)).
// Never used by a real build.
#ifndef VESK_MACOS_CHECK_NL_TYPES_H_
#define VESK_MACOS_CHECK_NL_TYPES_H_

typedef struct __vesk_nl_cat* nl_catd;
typedef int nl_item;

#define NL_SETD 1
#define NL_CAT_LOCALE 1

#ifdef __cplusplus
extern "C" {
#endif

nl_catd catopen(const char* name, int oflag);
char* catgets(nl_catd catd, int set_id, int msg_id, const char* s);
int catclose(nl_catd catd);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_NL_TYPES_H_
