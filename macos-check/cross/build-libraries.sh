#!/usr/bin/env bash
# Cross-builds the Mac build's third-party libraries from Linux, as static
# archives for macOS 11, into PREFIX: what the macos preset's vcpkg gives a Mac.
#
#   macos-check/cross/build-libraries.sh SDK SOURCES PREFIX
#
# SOURCES holds one source tree per library at the commits the Mac build's
# vcpkg ports fetch, with their patches (prepare.sh makes it): fmt/, json/,
# utf8proc/, uriparser/, libsodium/, googletest/. Each is built as its port
# builds it: the CMake projects with the port's options, libsodium with its
# own configure, which picks the assembly and the CPU-specific code for the
# architecture it is given, and the ports' edits of the installed headers for
# static linking.
#
# VESK_MACOS_ARCHITECTURES: the architectures, "arm64 x86_64" unless set (one
# of them builds that one alone). Each is built on its own into
# PREFIX.build/<architecture>; an archive of PREFIX with more than one is a
# universal ("fat") archive, each slice with its own symbol index, joined by
# llvm-lipo-19 (llvm-ar cannot index an archive of universal objects).
# VESK_MACOS_LIBCXX, if set: the libc++ headers to use instead of the SDK's
# (toolchain.cmake). VESK_JOBS: parallel jobs, 3 unless set.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SDK SOURCES PREFIX" >&2; exit 64; }
for folder in "$1" "$2"; do
  [ -d "$folder" ] || { echo "$0: $folder is not a folder" >&2; exit 66; }
done
sdk=$(realpath "$1") sources=$(realpath "$2") prefix=$(realpath -m "$3")
toolchain=$(realpath "$(dirname "$0")/toolchain.cmake")
work=$prefix.build
jobs=${VESK_JOBS:-3}
chosen=${VESK_MACOS_ARCHITECTURES:-arm64 x86_64}
read -r -a architectures <<<"${chosen//;/ }"
[ ${#architectures[@]} -gt 0 ] || { echo "$0: VESK_MACOS_ARCHITECTURES is empty" >&2; exit 64; }
for architecture in "${architectures[@]}"; do
  case $architecture in
    arm64 | x86_64) ;;
    *) echo "$0: unknown architecture $architecture (arm64, x86_64)" >&2; exit 64 ;;
  esac
done
for name in fmt json utf8proc uriparser libsodium googletest; do
  [ -d "$sources/$name" ] || { echo "$0: $sources/$name is missing (prepare.sh makes SOURCES)" >&2; exit 66; }
done

build() {  # build ARCHITECTURE NAME CMAKE-OPTIONS...
  local architecture=$1 name=$2; shift 2
  echo "== $name ($architecture)" >&2
  cmake -S "$sources/$name" -B "$work/$architecture/$name" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_OSX_SYSROOT="$sdk" -DCMAKE_OSX_ARCHITECTURES="$architecture" \
    -DVESK_MACOS_PREFIX="$work/$architecture/root$prefix" \
    ${VESK_MACOS_LIBCXX:+-DVESK_MACOS_LIBCXX="$VESK_MACOS_LIBCXX"} -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF --no-warn-unused-cli "$@" >/dev/null
  cmake --build "$work/$architecture/$name" -j "$jobs" >/dev/null
  DESTDIR=$work/$architecture/root cmake --install "$work/$architecture/$name" >/dev/null
}

# libsodium as vcpkg's port builds it on a Mac: its configure for the target
# (--host), static, without PIE, with the flags vcpkg gives every port: the
# architecture, the SDK and the deployment target.
build_libsodium() {  # build_libsodium ARCHITECTURE
  local architecture=$1 host
  case $architecture in arm64) host=aarch64-apple-darwin ;; x86_64) host=x86_64-apple-darwin ;; esac
  echo "== libsodium ($architecture)" >&2
  local tree=$work/$architecture/libsodium
  rm -rf --one-file-system -- "$tree"
  mkdir -p "$tree"
  local flags="--target=$architecture-apple-macos11.0 -isysroot $sdk -mmacosx-version-min=11.0"
  (cd "$tree" && "$sources/libsodium/configure" --host="$host" --build="$(uname -m)-pc-linux-gnu" \
     --prefix="$prefix" --disable-shared --enable-static --disable-pie --disable-dependency-tracking \
     CC=clang-19 CFLAGS="$flags -O3 -DNDEBUG" CCASFLAGS="$flags" LDFLAGS="-fuse-ld=lld" \
     AR=llvm-ar-19 RANLIB=llvm-ranlib-19 NM=llvm-nm-19 STRIP=llvm-strip-19 >configure.log 2>&1) || {
    echo "$0: libsodium's configure failed for $architecture; see $tree/configure.log" >&2; exit 1; }
  make -C "$tree" -j "$jobs" >"$tree/make.log" 2>&1 || {
    echo "$0: libsodium failed to build for $architecture; see $tree/make.log" >&2; exit 1; }
  make -C "$tree" install DESTDIR="$work/$architecture/root" >/dev/null
  rm -f "$work/$architecture/root$prefix"/lib/libsodium.la
  grep -E '^(checking for (AVX|SSE|ARM|.*assembl|.*amd64)|checking whether .* asm)' "$tree/configure.log" | sed 's/^/  /' >&2 || true
}

for architecture in "${architectures[@]}"; do
  root=$work/$architecture/root
  rm -rf --one-file-system -- "$root"
  build "$architecture" fmt -DFMT_CMAKE_DIR=share/fmt -DFMT_DOC=OFF -DFMT_TEST=OFF
  build "$architecture" json -DJSON_Install=ON -DJSON_MultipleHeaders=ON -DJSON_BuildTests=OFF
  build "$architecture" utf8proc -DUTF8PROC_ENABLE_TESTING=OFF -DUTF8PROC_INSTALL=ON
  build "$architecture" uriparser -DURIPARSER_BUILD_DOCS=OFF -DURIPARSER_BUILD_TESTS=OFF -DURIPARSER_BUILD_TOOLS=OFF
  build_libsodium "$architecture"
  build "$architecture" googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  # The ports' edits for static linking: the headers stop asking for a
  # library's exported symbols.
  sed -i 's/#ifdef UTF8PROC_STATIC/#if 1 \/* UTF8PROC_STATIC *\//' "$root$prefix/include/utf8proc.h"
  sed -i 's|defined(URI_STATIC_BUILD)|1 // defined(URI_STATIC_BUILD)|' "$root$prefix/include/uriparser/UriBase.h"
  sed -i 's/#ifdef SODIUM_STATIC/#if 1/' "$root$prefix/include/sodium/export.h"
done

# PREFIX: the first architecture's files, every archive joined with the
# others' slices. Everything else must be the same for each.
first=${architectures[0]}
for architecture in "${architectures[@]:1}"; do
  diff -r -q --exclude='*.a' "$work/$first/root$prefix" "$work/$architecture/root$prefix" >&2 || {
    echo "$0: the $first and $architecture builds installed different files" >&2; exit 1; }
done
rm -rf --one-file-system -- "$prefix"
mkdir -p "$(dirname "$prefix")"
cp -a "$work/$first/root$prefix" "$prefix"
if [ ${#architectures[@]} -gt 1 ]; then
  while IFS= read -r -d '' archive; do
    relative=${archive#"$prefix"/}
    slices=()
    for architecture in "${architectures[@]}"; do
      slices+=("$work/$architecture/root$prefix/$relative")
    done
    llvm-lipo-19 -create -output "$archive" "${slices[@]}"
  done < <(find "$prefix" -name '*.a' -print0)
fi

# Each archive holds every architecture, each slice with a symbol index.
failed=0
slice=$work/slice.a
# The CPU types of the members of a thin archive, one per line.
cpu_types() {
  llvm-readobj-19 --file-header "$1" | sed -n -E 's/^ *CpuType: ([^ ]+).*/\1/p' | sort -u
}
while IFS= read -r -d '' archive; do
  for architecture in "${architectures[@]}"; do
    case $architecture in arm64) cpu=Arm64 ;; x86_64) cpu=X86-64 ;; esac
    if [ ${#architectures[@]} -gt 1 ]; then
      # (llvm-lipo-19 crashes on a thin archive, so only here.)
      llvm-lipo-19 -thin "$architecture" -output "$slice" "$archive" 2>/dev/null || true
    else
      cp "$archive" "$slice"
    fi
    if [ ! -f "$slice" ] || [ "$(cpu_types "$slice")" != "$cpu" ]; then
      echo "FAILED: ${archive#"$prefix"/} has no $architecture slice of $cpu objects only" >&2
      failed=1
    # (grep -c reads to the end: grep -q would stop llvm-nm with SIGPIPE, a
    # failure under pipefail.)
    elif ! llvm-nm-19 --print-armap "$slice" 2>/dev/null | grep -c '^Archive map' >/dev/null; then
      echo "FAILED: ${archive#"$prefix"/}'s $architecture slice has no symbol index" >&2
      failed=1
    fi
    rm -f "$slice"
  done
done < <(find "$prefix" -name '*.a' -print0)
[ "$failed" -eq 0 ] || exit 1
echo "libraries in $prefix for ${architectures[*]}" >&2
