// Declarations for the macOS compile check only: the standard input and output
// calls that libc++ and {fmt} refer to, as the C standard and Apple's manual
// pages describe them. FILE stays opaque. Never used by a real build.
#ifndef VESK_MACOS_CHECK_STDIO_H_
#define VESK_MACOS_CHECK_STDIO_H_

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

// FILE is an incomplete struct type. Code can hold and pass FILE* but cannot create, copy or size
// a FILE or read its fields, so every stream operation goes through the calls below.
typedef struct __vesk_file FILE;
// fpos_t is plain off_t, a signed 64-bit offset, so fgetpos and fsetpos carry the same kind of
// value that ftello and fseeko do.
typedef off_t fpos_t;

// EOF is -1, outside the unsigned char range that character reads return. This is why fgetc and
// getc return int: a read byte 0xFF comes back as 255, which stays distinct from EOF.
#define EOF (-1)
#define BUFSIZ 1024
#define FILENAME_MAX 1024
#define FOPEN_MAX 20
#define L_tmpnam 1024
// TMP_MAX is the count of distinct names that tmpnam is guaranteed to produce before it may repeat
// one.
#define TMP_MAX 308915776
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
// These are the mode values for setvbuf: full buffering, line buffering and no buffering.
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2

#ifdef __cplusplus
extern "C" {
#endif

// The three standard streams are extern objects defined in the C library, not macros.
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;

FILE* fopen(const char* path, const char* mode);
FILE* freopen(const char* path, const char* mode, FILE* stream);
FILE* fdopen(int fildes, const char* mode);
int fclose(FILE* stream);
int fflush(FILE* stream);
int fileno(FILE* stream);
void setbuf(FILE* stream, char* buf);
int setvbuf(FILE* stream, char* buf, int mode, size_t size);
size_t fread(void* ptr, size_t size, size_t nitems, FILE* stream);
size_t fwrite(const void* ptr, size_t size, size_t nitems, FILE* stream);
int fgetc(FILE* stream);
int getc(FILE* stream);
int getchar(void);
int ungetc(int c, FILE* stream);
char* fgets(char* s, int size, FILE* stream);
int fputc(int c, FILE* stream);
int putc(int c, FILE* stream);
int putchar(int c);
int fputs(const char* s, FILE* stream);
int puts(const char* s);
int fgetpos(FILE* stream, fpos_t* pos);
int fsetpos(FILE* stream, const fpos_t* pos);
int fseek(FILE* stream, long offset, int whence);
long ftell(FILE* stream);
// fseeko and ftello take and return off_t instead of long. On 64-bit Intel both types are 64 bits
// wide, so here they reach the same range as fseek and ftell.
int fseeko(FILE* stream, off_t offset, int whence);
off_t ftello(FILE* stream);
void rewind(FILE* stream);
void clearerr(FILE* stream);
int feof(FILE* stream);
int ferror(FILE* stream);
void perror(const char* s);
int remove(const char* path);
int rename(const char* old_path, const char* new_path);
FILE* tmpfile(void);
char* tmpnam(char* s);
void flockfile(FILE* file);
void funlockfile(FILE* file);

int printf(const char* format, ...);
int fprintf(FILE* stream, const char* format, ...);
int sprintf(char* str, const char* format, ...);
// snprintf stores at most size bytes, counting the terminating NUL, and returns the length the
// full output would have needed. A return value of size or more therefore means truncation: with
// size 4 and output "hello", it stores "hel" and returns 5.
int snprintf(char* str, size_t size, const char* format, ...);
int vprintf(const char* format, va_list ap);
int vfprintf(FILE* stream, const char* format, va_list ap);
int vsprintf(char* str, const char* format, va_list ap);
// The va_list forms let a wrapper forward its own variadic arguments. After the call the va_list
// is indeterminate, so it must be ended rather than reused, unless it was first copied with
// va_copy.
int vsnprintf(char* str, size_t size, const char* format, va_list ap);
int scanf(const char* format, ...);
int fscanf(FILE* stream, const char* format, ...);
int sscanf(const char* s, const char* format, ...);
int vscanf(const char* format, va_list ap);
int vfscanf(FILE* stream, const char* format, va_list ap);
int vsscanf(const char* s, const char* format, va_list ap);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_STDIO_H_
