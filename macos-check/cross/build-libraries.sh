#!/usr/bin/env bash
# Cross-builds the Mac build's third-party libraries from Linux, as static
# archives for macOS 11, into PREFIX: what the macos preset's vcpkg gives a Mac.
#
#   macos-check/cross/build-libraries.sh SDK SOURCES PREFIX
#
# SOURCES holds one source tree per library, at the versions vcpkg's baseline
# in macos/vcpkg.json gives (docs/macos.md): fmt/, json/, utf8proc/,
# uriparser/, libsodium/ (with the CMakeLists.txt of vcpkg's port, which is how
# vcpkg builds it), googletest/.
set -euo pipefail
# VESK_MACOS_LIBCXX, if set: the libc++ headers to use instead of the SDK's
# (toolchain.cmake).
[ $# -eq 3 ] || { echo "usage: $0 SDK SOURCES PREFIX" >&2; exit 64; }
sdk=$(realpath "$1") sources=$(realpath "$2") prefix=$(realpath -m "$3")
toolchain=$(realpath "$(dirname "$0")/toolchain.cmake")
work=$prefix.build

build() {  # build NAME CMAKE-OPTIONS...
  local name=$1; shift
  echo "== $name" >&2
  cmake -S "$sources/$name" -B "$work/$name" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_OSX_SYSROOT="$sdk" -DVESK_MACOS_PREFIX="$prefix" \
    ${VESK_MACOS_LIBCXX:+-DVESK_MACOS_LIBCXX="$VESK_MACOS_LIBCXX"} -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF --no-warn-unused-cli "$@" >/dev/null
  cmake --build "$work/$name" -j "${VESK_JOBS:-3}" >/dev/null
  cmake --install "$work/$name" >/dev/null
}

build fmt -DFMT_DOC=OFF -DFMT_TEST=OFF
build json -DJSON_BuildTests=OFF -DJSON_Install=ON
build utf8proc -DUTF8PROC_ENABLE_TESTING=OFF -DUTF8PROC_INSTALL=ON
build uriparser -DURIPARSER_BUILD_DOCS=OFF -DURIPARSER_BUILD_TESTS=OFF -DURIPARSER_BUILD_TOOLS=OFF
build libsodium
build googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
echo "libraries in $prefix" >&2
