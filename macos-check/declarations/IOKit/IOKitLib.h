// Declarations for the macOS compile check only: the IOKit calls that open the
// SMC user client, exchange a structure with it and close it, with the types
// and signatures of Apple's public documentation. Never used by a real build.
#ifndef VESK_MACOS_CHECK_IOKIT_IOKITLIB_H_
#define VESK_MACOS_CHECK_IOKIT_IOKITLIB_H_

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>
#include <stddef.h>
#include <stdint.h>

typedef kern_return_t IOReturn;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;

#define kIOReturnSuccess KERN_SUCCESS

#ifdef __cplusplus
extern "C" {
#endif

// A new matching dictionary, owned by the caller (or NULL).
CFMutableDictionaryRef IOServiceMatching(const char* name);

// Consumes one reference to `matching`; the returned service, if any, is
// owned by the caller and released with IOObjectRelease.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t* connect);

kern_return_t IOObjectRelease(io_object_t object);

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructCnt,
                                        void* outputStruct, size_t* outputStructCnt);

kern_return_t IOServiceClose(io_connect_t connect);

#ifdef __cplusplus
}
#endif

#endif  // VESK_MACOS_CHECK_IOKIT_IOKITLIB_H_
