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
# It configures the tree for macOS 11 on both Macs, x86_64 and arm64, in
# universal files (toolchain.cmake; VESK_MACOS_ARCHITECTURES=x86_64 or arm64
# builds one), builds the default target, tests included, whose post-link
# steps refuse any program with a slice that loads a library from outside the
# system, and then checks each of the three programs slice by slice: it holds
# the architectures asked for, each slice loads only the system's libraries
# (llvm-objdump-19 --dylibs-used), is for macOS 11.0 (LC_BUILD_VERSION), is
# linked with a two-level namespace and binds every symbol it imports to a
# library by name rather than leaving it to a run-time lookup, and an arm64
# slice is signed (LC_CODE_SIGNATURE); then the Info.plist keys of the
# bundles; then that CTest in the tree runs nothing (its programs are the
# Mac's) and leaves nothing behind. Exits 0 only if all of that holds.
set -euo pipefail
# VESK_MACOS_LIBCXX, if set: the libc++ headers to use instead of the SDK's
# (toolchain.cmake). VESK_JOBS: parallel jobs (3).
[ $# -eq 3 ] || { echo "usage: $0 SDK PREFIX BUILD" >&2; exit 64; }
here=$(realpath "$(dirname "$0")")
root=$(realpath "$here/../..")
sdk=$(realpath "$1") prefix=$(realpath "$2") build=$(realpath -m "$3")
read -r -a architectures <<<"$(tr ',;' '  ' <<<"${VESK_MACOS_ARCHITECTURES:-x86_64 arm64}")"
[ "${#architectures[@]}" -gt 0 ] || { echo "VESK_MACOS_ARCHITECTURES is empty" >&2; exit 64; }

rm -rf "$build"
echo "== configure ($sdk; ${architectures[*]})"
cmake -S "$root" -B "$build" -G Ninja --toolchain "$here/toolchain.cmake" \
  -DCMAKE_OSX_SYSROOT="$sdk" -DVESK_MACOS_PREFIX="$prefix" \
  -DCMAKE_OSX_ARCHITECTURES="$(IFS=';'; echo "${architectures[*]}")" \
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
  held=$(llvm-lipo-19 -archs "$file")
  echo "architectures: $held"
  for architecture in "${architectures[@]}"; do
    grep -q -w -- "$architecture" <<<"$held" || fail "$program lacks its $architecture slice"
  done
  for architecture in $held; do
    printf '%s\n' "${architectures[@]}" | grep -q -x -- "$architecture" \
      || fail "$program holds a $architecture slice, which the build is not for"
    echo "-- $architecture"
    macho=(llvm-objdump-19 --macho --arch "$architecture")
    libraries=$("${macho[@]}" --dylibs-used "$file" | tail -n +2)
    echo "$libraries"
    if grep -v -E '^[[:space:]]+(/usr/lib|/System/Library)/' <<<"$libraries" | grep -q .; then
      fail "$program ($architecture) loads a library from outside the system"
    fi
    headers=$("${macho[@]}" --private-headers "$file")
    version=$(grep -A5 'cmd LC_BUILD_VERSION' <<<"$headers" | grep -E '^ +(platform|minos|sdk) ' || true)
    echo "$version"
    grep -q -E '^ +platform macos$' <<<"$version" && grep -q -E '^ +minos 11\.0$' <<<"$version" \
      || fail "$program ($architecture): not for macOS 11.0 (LC_BUILD_VERSION)"
    grep -q TWOLEVEL <<<"$headers" || fail "$program ($architecture) is not linked with a two-level namespace"
    if grep -q 'cmd LC_CODE_SIGNATURE' <<<"$headers"; then
      echo "signed (LC_CODE_SIGNATURE)"
    elif [ "$architecture" = arm64 ]; then
      fail "$program ($architecture) carries no code signature"
    fi
    binds=$("${macho[@]}" --bind --lazy-bind --weak-bind "$file")
    if grep -q -E 'flat-namespace|dynamic-lookup' <<<"$binds"; then
      fail "$program ($architecture) leaves symbols for run-time lookup"
    fi
    imports=$(grep -c -E '^__' <<<"$binds" || true)
    echo "imports: $imports bound to libraries by name"
    [ "$imports" -gt 0 ] || fail "$program ($architecture): no bound import found, so its binds cannot be checked"
  done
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

# The tree's programs are the Mac's: CTest must run none of them, not even to
# list a test program's cases, and leave the tree as it was (but for its own
# log in Testing/).
echo "== ctest -N and ctest in $build"
snapshot() { (cd "$build" && find . -path ./Testing -prune -o -print | sort); }
before=$(snapshot)
for arguments in -N ""; do
  if output=$(cd "$build" && ctest $arguments 2>&1); then
    grep -q -E 'Total Tests: 0|No tests were found' <<<"$output" \
      || fail "ctest $arguments found tests to run in the cross-built tree: $output"
  else
    fail "ctest $arguments exits $? in the cross-built tree: $output"
  fi
done
after=$(snapshot)
[ "$before" = "$after" ] || fail "ctest left files in the tree: $(diff <(echo "$before") <(echo "$after") | grep '^>' || true)"

[ "$failed" -eq 0 ] && echo "== all three programs built for macOS 11 (${architectures[*]}), every slice loading only the system's libraries"
exit "$failed"
