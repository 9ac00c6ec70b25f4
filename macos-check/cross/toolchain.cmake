# Builds for the Mac from Linux: clang 19 for the helpers' target
# (x86_64-apple-macos11.0), LLVM's Mach-O linker and archive tools.
#
#   cmake --toolchain macos-check/cross/toolchain.cmake -DCMAKE_OSX_SYSROOT=<SDK>
#         -DVESK_MACOS_PREFIX=<folder of the third-party static libraries> ...
#
# <SDK> is Apple's SDK (cross-build.sh), or for the configure check in CI the
# project's own declarations (configure_test.py), which hold no library to
# link against: VESK_MACOS_NO_LINK then makes CMake's compiler checks build
# static libraries instead of programs.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
set(CMAKE_SYSTEM_PROCESSOR x86_64)

foreach(language C CXX OBJC OBJCXX)
  set(CMAKE_${language}_COMPILER_TARGET x86_64-apple-macos11.0)
endforeach()
find_program(VESK_CROSS_CLANG NAMES clang-19 REQUIRED)
find_program(VESK_CROSS_CLANGXX NAMES clang++-19 REQUIRED)
set(CMAKE_C_COMPILER ${VESK_CROSS_CLANG})
set(CMAKE_OBJC_COMPILER ${VESK_CROSS_CLANG})
set(CMAKE_CXX_COMPILER ${VESK_CROSS_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${VESK_CROSS_CLANGXX})

find_program(CMAKE_AR NAMES llvm-ar-19 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-19 REQUIRED)
find_program(CMAKE_OTOOL NAMES llvm-otool-19 REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool-19 REQUIRED)
# CMake's Darwin rules archive with Apple's libtool when they find one.
set(CMAKE_LIBTOOL "" CACHE FILEPATH "" FORCE)
# lld's Mach-O linker, which clang 19 finds beside itself as ld64.lld.
find_program(VESK_CROSS_LD64 NAMES ld64.lld-19 REQUIRED)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()
set(CMAKE_OSX_ARCHITECTURES x86_64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")

# clang takes the libc++ headers installed beside it before the SDK's; a Mac
# build compiles against Apple's, which match the system's libc++ it links:
# the SDK's own, or VESK_MACOS_LIBCXX for an SDK older than the C++23 library
# the project needs (an Xcode 15 toolchain's with the macOS 12 SDK).
if(NOT VESK_MACOS_LIBCXX AND EXISTS ${CMAKE_OSX_SYSROOT}/usr/include/c++/v1)
  set(VESK_MACOS_LIBCXX ${CMAKE_OSX_SYSROOT}/usr/include/c++/v1)
endif()
if(VESK_MACOS_LIBCXX)
  foreach(language CXX OBJCXX)
    set(CMAKE_${language}_FLAGS_INIT "-nostdinc++ -cxx-isystem ${VESK_MACOS_LIBCXX}")
  endforeach()
endif()

# The tests' programs cannot run here: gtest_discover_tests lists their cases
# when CTest runs, on a Mac, instead of after each link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Passed on to try_compile, which reads the toolchain again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MACOS_PREFIX VESK_MACOS_NO_LINK
     VESK_MACOS_LIBCXX)
if(VESK_MACOS_NO_LINK)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()

# Libraries, headers and packages come from the SDK and the Mac's prefix only,
# never from this machine's /usr; programs from this machine.
set(CMAKE_FIND_ROOT_PATH ${VESK_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's .pc files (the Mac's), never Debian's.
set(ENV{PKG_CONFIG_LIBDIR} ${VESK_MACOS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
