# Builds for the Mac from Linux: clang 19 for the helpers' targets
# (x86_64-apple-macos11.0, arm64-apple-macos11.0, or both in universal files),
# LLVM's Mach-O linker and archive tools.
#
#   cmake --toolchain macos-check/cross/toolchain.cmake -DCMAKE_OSX_SYSROOT=<SDK>
#         -DVESK_MACOS_PREFIX=<folder of the third-party static libraries>
#         [-DCMAKE_OSX_ARCHITECTURES=x86_64|arm64|"x86_64;arm64"] ...
#
# <SDK> is Apple's SDK (cross-build.sh), or for the configure check in CI the
# project's own declarations (configure_test.py), which hold no library to
# link against: VESK_MACOS_NO_LINK then makes CMake's compiler checks build
# static libraries instead of programs.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11

# Universal by default: most Macs in use run on Apple silicon, the rest on
# Intel, and a helper must run natively on both.
set(CMAKE_OSX_ARCHITECTURES "x86_64;arm64" CACHE STRING
    "The Macs built for: x86_64, arm64, or both in universal files")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
set(_vesk_architectures ${CMAKE_OSX_ARCHITECTURES})
list(REMOVE_DUPLICATES _vesk_architectures)
foreach(_vesk_architecture IN LISTS _vesk_architectures)
  if(NOT _vesk_architecture MATCHES "^(x86_64|arm64)$")
    message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES: ${_vesk_architecture} is not a Mac the helpers "
                        "are built for (x86_64, arm64, or both)")
  endif()
endforeach()
if(NOT _vesk_architectures)
  message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES is empty: x86_64, arm64, or both")
endif()

# One architecture: the processor is that one. Universal: CMake on a Mac, and
# vcpkg's toolchain for a triplet of several architectures, give the
# machine's own processor, which nothing decides by when every file holds
# both; here the build machine's when it is one of them (x86_64 or aarch64,
# as the Mac names it), else the first architecture listed.
list(GET _vesk_architectures 0 CMAKE_SYSTEM_PROCESSOR)
list(LENGTH _vesk_architectures _vesk_count)
if(_vesk_count GREATER 1)
  string(REGEX REPLACE "^(aarch64|ARM64)$" "arm64" _vesk_host "${CMAKE_HOST_SYSTEM_PROCESSOR}")
  string(REGEX REPLACE "^(AMD64|amd64|x64)$" "x86_64" _vesk_host "${_vesk_host}")
  if(_vesk_host IN_LIST _vesk_architectures)
    set(CMAKE_SYSTEM_PROCESSOR ${_vesk_host})
  endif()
endif()

# The target of every language, assembly included (an assembler without one
# writes Linux ELF objects that the Mach-O linker refuses). For a universal
# build CMake adds one -arch per architecture, and clang compiles each slice
# for its own architecture whatever this triple's: the triple gives the
# system and the deployment target.
foreach(language C CXX OBJC OBJCXX ASM)
  set(CMAKE_${language}_COMPILER_TARGET
      ${CMAKE_SYSTEM_PROCESSOR}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
endforeach()
find_program(VESK_CROSS_CLANG NAMES clang-19 REQUIRED)
find_program(VESK_CROSS_CLANGXX NAMES clang++-19 REQUIRED)
# Universal files: clang compiles and links each architecture on its own and
# joins the slices with `lipo`, which it looks for in its -B folders first:
# tools/ holds one that runs LLVM's, the only lipo Linux has. The flag is
# part of the compiler's command, where a project's or a user's
# CMAKE_<LANG>_FLAGS cannot drop it.
get_filename_component(VESK_CROSS_TOOLS ${CMAKE_CURRENT_LIST_DIR}/tools ABSOLUTE)
find_program(VESK_CROSS_LIPO NAMES llvm-lipo-19 REQUIRED)
set(CMAKE_C_COMPILER ${VESK_CROSS_CLANG} -B${VESK_CROSS_TOOLS}/)
set(CMAKE_OBJC_COMPILER ${VESK_CROSS_CLANG} -B${VESK_CROSS_TOOLS}/)
set(CMAKE_ASM_COMPILER ${VESK_CROSS_CLANG} -B${VESK_CROSS_TOOLS}/)
set(CMAKE_CXX_COMPILER ${VESK_CROSS_CLANGXX} -B${VESK_CROSS_TOOLS}/)
set(CMAKE_OBJCXX_COMPILER ${VESK_CROSS_CLANGXX} -B${VESK_CROSS_TOOLS}/)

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
# An archive of universal objects needs a symbol index per architecture, which
# llvm-ar does not write (the linker then refuses it: "archive has no
# index"): static libraries are made as Apple's build makes them, with
# libtool, whose LLVM version writes one archive per architecture, each with
# its index, joined in a universal file (a plain archive for one
# architecture).
find_program(VESK_CROSS_LIBTOOL NAMES llvm-libtool-darwin-19 REQUIRED)
# The post-link check reads every slice: llvm-otool-19 ignores -arch and
# lists one, llvm-objdump-19 --macho lists them all (macos/linked_libraries.cmake).
find_program(VESK_MACOS_CHECK_TOOL NAMES llvm-objdump-19 REQUIRED)
foreach(language C CXX OBJC OBJCXX ASM)
  set(CMAKE_${language}_CREATE_STATIC_LIBRARY
      "${VESK_CROSS_LIBTOOL} -static -no_warning_for_no_symbols -o <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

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

# No program of this build can run here. The project registers no test when
# cross-compiling (its programs are built and linked all the same); anything
# else that would run one (a test added by hand, a custom command, try_run)
# meets this refusal instead of a Mach-O file that /bin/sh reads as a script.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_CROSS_TOOLS}/refuse-mac-program)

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
