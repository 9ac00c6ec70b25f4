// Declarations for the macOS compile check only: the CoreFoundation types that
// IOKit's matching calls take, as Apple documents them. Never used by a real build.
#ifndef VESK_MACOS_CHECK_COREFOUNDATION_COREFOUNDATION_H_
#define VESK_MACOS_CHECK_COREFOUNDATION_COREFOUNDATION_H_

typedef const void* CFTypeRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

#ifdef __cplusplus
extern "C" {
#endif

void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_COREFOUNDATION_COREFOUNDATION_H_
