// Declarations for the macOS compile check only: POSIX regular expressions,
// which GoogleTest uses for its death tests' messages. regex_t is opaque, of
// macOS's size on 64-bit Intel. Never used by a real build.
#ifndef VESK_MACOS_CHECK_REGEX_H_
#define VESK_MACOS_CHECK_REGEX_H_

#include <stddef.h>
#include <sys/types.h>

typedef off_t regoff_t;
typedef struct {
  int re_magic;
  size_t re_nsub;
  const char* re_endp;
  void* re_g;
} regex_t;
typedef struct {
  regoff_t rm_so;
  regoff_t rm_eo;
} regmatch_t;

#define REG_BASIC 0000
#define REG_EXTENDED 0001
#define REG_ICASE 0002
#define REG_NOSUB 0004
#define REG_NEWLINE 0010
#define REG_NOMATCH 1

#ifdef __cplusplus
extern "C" {
#endif

int regcomp(regex_t* preg, const char* pattern, int cflags);
int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[],
            int eflags);
size_t regerror(int errcode, const regex_t* preg, char* errbuf, size_t errbuf_size);
void regfree(regex_t* preg);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_REGEX_H_
