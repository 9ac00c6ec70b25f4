// Declarations for the macOS compile check only: assert, as the C standard
// describes it. The check never runs what it compiles, so a failed assertion
// only needs to be well-formed. Never used by a real build.
#undef assert
#ifdef NDEBUG
#define assert(e) ((void)0)
#else
#ifdef __cplusplus
extern "C" void abort(void) __attribute__((__noreturn__));
#else
void abort(void) __attribute__((__noreturn__));
#endif
#define assert(e) ((e) ? (void)0 : abort())
#endif

#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif
