// Declarations for the macOS compile check only: character classes, as the C
// standard describes them, with the class bits that libc++'s ctype<char>
// names on Apple systems. Never used by a real build.
#ifndef VESK_MACOS_CHECK_CTYPE_H_
#define VESK_MACOS_CHECK_CTYPE_H_

#include <sys/types.h>

#define _CTYPE_A 0x00000100L  // alphabetic
#define _CTYPE_C 0x00000200L  // control
#define _CTYPE_D 0x00000400L  // digit
#define _CTYPE_G 0x00000800L  // graphic
#define _CTYPE_L 0x00001000L  // lower case
#define _CTYPE_P 0x00002000L  // punctuation
#define _CTYPE_S 0x00004000L  // space
#define _CTYPE_U 0x00008000L  // upper case
#define _CTYPE_X 0x00010000L  // hexadecimal digit
#define _CTYPE_B 0x00020000L  // blank
#define _CTYPE_R 0x00040000L  // printable

#ifdef __cplusplus
extern "C" {
#endif

int isalnum(int c);
int isalpha(int c);
int isblank(int c);
int iscntrl(int c);
int isdigit(int c);
int isgraph(int c);
int islower(int c);
int isprint(int c);
int ispunct(int c);
int isspace(int c);
int isupper(int c);
int isxdigit(int c);
int tolower(int c);
int toupper(int c);
int isascii(int c);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_CTYPE_H_
