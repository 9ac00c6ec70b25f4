// Declarations for the macOS compile check only: the classification values
// and the few types that libc++'s <cmath> builds on. libc++ computes most
// functions itself with compiler builtins, and names the C library's
// functions only where they exist, so only those our sources call that it
// does not build are declared here. Never used by a real build.
#ifndef VESK_MACOS_CHECK_MATH_H_
#define VESK_MACOS_CHECK_MATH_H_

typedef float float_t;
typedef double double_t;

#define FP_NAN 1
#define FP_INFINITE 2
#define FP_ZERO 3
#define FP_NORMAL 4
#define FP_SUBNORMAL 5
#define FP_SUPERNORMAL 6

#define HUGE_VAL __builtin_huge_val()
#define HUGE_VALF __builtin_huge_valf()
#define HUGE_VALL __builtin_huge_vall()
#define INFINITY __builtin_inff()
#define NAN __builtin_nanf("")

#define FP_ILOGB0 (-2147483647 - 1)
#define FP_ILOGBNAN (-2147483647 - 1)
#define MATH_ERRNO 1
#define MATH_ERREXCEPT 2
#define math_errhandling MATH_ERREXCEPT

#ifdef __cplusplus
extern "C" {
#endif

double nan(const char* tagp);
float nanf(const char* tagp);
long double nanl(const char* tagp);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_MATH_H_
