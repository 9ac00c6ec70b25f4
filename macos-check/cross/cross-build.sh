#!/usr/bin/env bash
# Builds the Mac build from Linux against Apple's SDK, with the project's own
# rules, and checks what it ships.
#
#   macos-check/cross/cross-build.sh SDK PREFIX BUILD
#
# SDK: a macOS SDK folder (usr/include with libc++'s headers, usr/lib and the
# frameworks' .tbd stubs). PREFIX: the third-party static libraries built for
# it (build-libraries.sh). BUILD: the build folder, made afresh.
#
# It configures the tree for x86_64-apple-macos11.0 (toolchain.cmake), builds
# the default target, tests included, whose post-link steps refuse any
# library from outside the system, and then checks each of the three
# programs: its libraries (llvm-otool-19 -L), its minimum macOS (minos 11.0),
# that every symbol it imports is bound to a library by name rather than
# looked up at run time, and the Info.plist keys of the bundles. Exits 0 only
# if all of that holds.
set -euo pipefail
# VESK_MACOS_LIBCXX, if set: the libc++ headers to use instead of the SDK's
# (toolchain.cmake).
[ $# -eq 3 ] || { echo "usage: $0 SDK PREFIX BUILD" >&2; exit 64; }
here=$(realpath "$(dirname "$0")")
root=$(realpath "$here/../..")
sdk=$(realpath "$1") prefix=$(realpath "$2") build=$(realpath -m "$3")

rm -rf "$build"
echo "== configure ($sdk)"
cmake -S "$root" -B "$build" -G Ninja --toolchain "$here/toolchain.cmake" \
  -DCMAKE_OSX_SYSROOT="$sdk" -DVESK_MACOS_PREFIX="$prefix" \
    ${VESK_MACOS_LIBCXX:+-DVESK_MACOS_LIBCXX="$VESK_MACOS_LIBCXX"} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON
echo "== build (default target)"
cmake --build "$build" -j "${VESK_JOBS:-3}"

failed=0
fail() { echo "FAILED: $*"; failed=1; }
for program in fan-helper/vesk-fan-helper \
               bluetooth-helper/VeskBluetooth.app/Contents/MacOS/VeskBluetooth \
               notifications-helper/VeskNotifications.app/Contents/MacOS/VeskNotifications; do
  file=$build/$program
  echo "== $program"
  [ -f "$file" ] || { fail "$program was not built"; continue; }
  libraries=$(llvm-otool-19 -L "$file" | tail -n +2)
  echo "$libraries"
  if grep -v -E '^[[:space:]]+(/usr/lib|/System/Library)/' <<<"$libraries" | grep -q .; then
    fail "$program loads a library from outside the system"
  fi
  version=$(llvm-objdump-19 --macho --private-headers "$file" \
            | grep -A5 'cmd LC_BUILD_VERSION' | grep -E '^ +(minos|sdk) ')
  echo "$version"
  grep -q -E '^ +minos 11\.0$' <<<"$version" || fail "$program: minos is not 11.0"
  header=$(llvm-objdump-19 --macho --private-header "$file")
  grep -q TWOLEVEL <<<"$header" || fail "$program is not linked with a two-level namespace"
  binds=$(llvm-objdump-19 --macho --bind --lazy-bind --weak-bind "$file")
  if grep -q -E 'flat-namespace|dynamic-lookup' <<<"$binds"; then
    fail "$program leaves symbols for run-time lookup"
  fi
  echo "imports: $(grep -c -E '^__' <<<"$binds") bound to libraries by name"
done

for bundle in bluetooth-helper/VeskBluetooth.app notifications-helper/VeskNotifications.app; do
  echo "== $bundle/Contents/Info.plist"
  /usr/bin/python3 - "$build/$bundle/Contents/Info.plist" "$bundle" <<'PY' || failed=1
import plistlib, sys
plist = plistlib.load(open(sys.argv[1], "rb"))
name = sys.argv[2].split("/")[-1].removesuffix(".app")
expected = {"CFBundleIdentifier": f"io.vesk.{name}", "CFBundleExecutable": name,
            "CFBundlePackageType": "APPL", "LSUIElement": True,
            "LSMinimumSystemVersion": "11.0"}
wrong = {k: plist.get(k) for k, v in expected.items() if plist.get(k) != v}
if name == "VeskBluetooth" and not plist.get("NSBluetoothAlwaysUsageDescription"):
    wrong["NSBluetoothAlwaysUsageDescription"] = None
for key in sorted(plist):
    print(f"  {key}: {plist[key]!r}")
if wrong:
    print(f"FAILED: {name}'s Info.plist: {wrong}")
    sys.exit(1)
PY
done

[ "$failed" -eq 0 ] && echo "== all three programs built for macOS 11, loading only the system's libraries"
exit "$failed"
