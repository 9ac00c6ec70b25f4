// Declarations for the macOS compile check only: the version macros of
// <AvailabilityMacros.h>, which GoogleTest includes on Apple's systems. The
// minimum is the deployment target clang announces. Never used by a real build.
#ifndef VESK_MACOS_CHECK_AVAILABILITYMACROS_H_
#define VESK_MACOS_CHECK_AVAILABILITYMACROS_H_

#define MAC_OS_X_VERSION_10_15 101500
#define MAC_OS_VERSION_11_0 110000
#define MAC_OS_X_VERSION_MIN_REQUIRED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#define MAC_OS_X_VERSION_MAX_ALLOWED MAC_OS_VERSION_11_0

#endif  // VESK_MACOS_CHECK_AVAILABILITYMACROS_H_
