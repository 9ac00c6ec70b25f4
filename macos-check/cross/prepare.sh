#!/usr/bin/env bash
# Makes what the cross build takes from the public repositories that `fetch`
# brings (MIRRORS/<owner>+<name>/repo, bare git directories):
#
#   macos-check/cross/prepare.sh MIRRORS DIR
#
#   DIR/sdk-12.0/   from hexops-graveyard/sdk-macos-12.0 (its root/)
#   DIR/sdk-14.2/   from hexops/xcode-frameworks, a flat copy of the 14.2 SDK,
#                   completed from 12.0: the CoreBluetooth and
#                   UserNotifications frameworks and the libSystem and libc++
#                   stubs it lacks, and the Versions/<letter> folders that the
#                   stubs' install names give and the copy calls Current
#   DIR/sources/    fmt/ json/ utf8proc/ uriparser/ libsodium/ googletest/ at
#                   exactly the commits the Mac build's vcpkg ports fetch
#                   (macos/ports, or vcpkg's registry at the manifest's
#                   baseline for a port without an overlay), with the ports'
#                   patches applied, as vcpkg builds them
#
# It makes each one it can, names every repository that is missing with the
# fetch that brings it, and exits 1 if one was. A folder already made from the
# same commits is kept as it is; one made from others is made again. It
# replaces only folders it made itself (they hold .vesk-prepared).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 MIRRORS DIR" >&2; exit 64; }
[ -d "$1" ] || { echo "$0: MIRRORS $1 is not a folder" >&2; exit 66; }
here=$(realpath "$(dirname "$0")")
root=$(realpath "$here/../..")
mirrors=$(realpath "$1") dir=$(realpath -m "$2")
mkdir -p "$dir"

missing=()
# Sets VARIABLE to the bare repository of github:OWNER/NAME, or to nothing if
# it was not fetched, which is noted.
#   mirror VARIABLE OWNER/NAME
mirror() {
  local path=$mirrors/${2/\//+}/repo
  if git -C "$path" rev-parse --git-dir >/dev/null 2>&1; then
    printf -v "$1" '%s' "$path"
  else
    printf -v "$1" '%s' ""
    local note="missing $path: fetch github:$2"
    [[ " ${missing[*]} " == *" $note "* ]] || missing+=("$note")
  fi
}

# Puts what the commands after `--` make in TMP into DIR/NAME, unless DIR/NAME
# already holds what STAMP describes.
#   make_folder NAME STAMP -- COMMAND... (run with $tmp set)
make_folder() {
  local name=$1 stamp=$2; shift 3
  local target=$dir/$name
  if [ -f "$target/.vesk-prepared" ] && [ "$(cat "$target/.vesk-prepared")" = "$stamp" ]; then
    echo "== $name: already made ($stamp)"
    return 0
  fi
  if [ -e "$target" ] && [ ! -f "$target/.vesk-prepared" ]; then
    echo "$0: $target exists and was not made by this script; move it away or choose another DIR" >&2
    exit 73
  fi
  echo "== $name ($stamp)"
  tmp=$dir/.${name//\//-}.part
  rm -rf --one-file-system -- "$tmp"
  mkdir -p "$tmp"
  "$@"
  printf '%s\n' "$stamp" >"$tmp/.vesk-prepared"
  if [ -e "$target" ]; then rm -rf --one-file-system -- "$target"; fi
  mkdir -p "$(dirname "$target")"
  mv -- "$tmp" "$target"
}

# --- SDKs ---------------------------------------------------------------

mirror sdk12 hexops-graveyard/sdk-macos-12.0
mirror sdk14 hexops/xcode-frameworks

sdk_12() {
  git -C "$sdk12" archive --format=tar HEAD root | tar -x -C "$tmp" --strip-components=1
}

# A framework of the flat copy keeps its files in Versions/Current, a real
# directory; the install names in the stubs, which the linker follows to the
# libraries they re-export, name Versions/A, Versions/C...
version_links() {
  local framework tbd letter
  while IFS= read -r -d '' framework; do
    if [ ! -d "$framework/Versions/Current" ] || [ -L "$framework/Versions/Current" ]; then
      continue
    fi
    for tbd in "$framework"/Versions/Current/*.tbd; do
      [ -f "$tbd" ] || continue
      letter=$(sed -n -E "s|^install-name: *'?[^']*\.framework/Versions/([A-Za-z0-9]+)/[^/']*'?\$|\1|p" "$tbd" | head -n 1)
      if [ -n "$letter" ] && [ ! -e "$framework/Versions/$letter" ]; then
        ln -s Current "$framework/Versions/$letter"
      fi
      break
    done
  done < <(find "$tmp/System/Library/Frameworks" -type d -name '*.framework' -print0)
}

sdk_14() {
  mkdir -p "$tmp/usr" "$tmp/System/Library"
  git -C "$sdk14" archive --format=tar HEAD include lib Frameworks | tar -x -C "$tmp"
  mv "$tmp/include" "$tmp/usr/include"
  mv "$tmp/lib" "$tmp/usr/lib"
  mv "$tmp/Frameworks" "$tmp/System/Library/Frameworks"
  local from_12=(root/System/Library/Frameworks/CoreBluetooth.framework
                 root/System/Library/Frameworks/UserNotifications.framework
                 root/usr/lib/libSystem.tbd root/usr/lib/libSystem.B.tbd
                 root/usr/lib/libc++.tbd root/usr/lib/libc++.1.tbd root/usr/lib/libc++abi.tbd)
  local path
  for path in "${from_12[@]}"; do
    [ ! -e "$tmp/${path#root/}" ] || { echo "$0: the 14.2 copy has ${path#root/} already" >&2; exit 70; }
  done
  git -C "$sdk12" archive --format=tar HEAD "${from_12[@]}" | tar -x -C "$tmp" --strip-components=1
  version_links
}

if [ -n "$sdk12" ]; then
  make_folder sdk-12.0 "sdk-macos-12.0 $(git -C "$sdk12" rev-parse HEAD)" -- sdk_12
  if [ -n "$sdk14" ]; then
    make_folder sdk-14.2 "xcode-frameworks $(git -C "$sdk14" rev-parse HEAD) with sdk-macos-12.0 $(git -C "$sdk12" rev-parse HEAD)" -- sdk_14
  fi
fi

# --- Library sources ----------------------------------------------------

# port  folder  github repository
ports=(
  "fmt fmt fmtlib/fmt"
  "nlohmann-json json nlohmann/json"
  "utf8proc utf8proc JuliaStrings/utf8proc"
  "uriparser uriparser uriparser/uriparser"
  "libsodium libsodium jedisct1/libsodium"
  "gtest googletest google/googletest"
)
manifest=$root/macos/vcpkg.json
baseline=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["builtin-baseline"])' "$manifest")

# Sets port_path to the port's folder: the overlay in macos/ports, or vcpkg's
# at the baseline (extracted into $ports_dir), or to nothing without vcpkg's
# registry.
vcpkg=""
vcpkg_checked=""
ports_dir=$dir/.ports.part
rm -rf --one-file-system -- "$ports_dir"
mkdir -p "$ports_dir"
trap 'rm -rf --one-file-system -- "$ports_dir"' EXIT
port_dir() {
  port_path=""
  if [ -d "$root/macos/ports/$1" ]; then
    port_path=$root/macos/ports/$1
    return
  fi
  if [ -z "$vcpkg_checked" ]; then mirror vcpkg microsoft/vcpkg; vcpkg_checked=yes; fi
  [ -n "$vcpkg" ] || return 0
  local tree
  tree=$(git -C "$vcpkg" rev-parse --verify -q "$baseline:ports/$1") || {
    echo "$0: vcpkg's registry at $baseline has no port $1 (fetch github:microsoft/vcpkg again?)" >&2; exit 65; }
  mkdir -p "$ports_dir/$1"
  git -C "$vcpkg" archive --format=tar "$tree" | tar -x -C "$ports_dir/$1"
  port_path=$ports_dir/$1
}

# What the port fetches and patches, read from its vcpkg.json and portfile:
# lines "version V#P", "ref R", then "patch FILE" or "commit-patch OWNER/NAME SHA".
describe_port() {
  /usr/bin/python3 - "$1" <<'PY'
import json, re, sys
port = sys.argv[1]
manifest = json.load(open(f"{port}/vcpkg.json"))
version = next(manifest[k] for k in ("version", "version-semver", "version-date", "version-string") if k in manifest)
print(f"version {version}#{manifest.get('port-version', 0)}")
portfile = open(f"{port}/portfile.cmake").read()
fetch = re.search(r"vcpkg_from_git(?:hub)?\((.*?)\n\)", portfile, re.S)
if not fetch:
    sys.exit(f"{port}/portfile.cmake: no vcpkg_from_github or vcpkg_from_git")
ref = re.search(r"^\s*REF\s+(\S+)", fetch.group(1), re.M).group(1).strip('"')
print("ref " + ref.replace("${VERSION}", version))
patches = re.search(r"PATCHES\n(.*)", fetch.group(1), re.S)
for entry in (patches.group(1).split() if patches else []):
    entry = entry.strip('"')
    variable = re.fullmatch(r"\$\{(\w+)\}", entry)
    if not variable:
        print(f"patch {port}/{entry}")
        continue
    download = re.search(r"vcpkg_download_distfile\(\s*" + variable.group(1) + r"\s.*?URLS\s+(\S+)", portfile, re.S)
    commit = download and re.match(r"https://github\.com/([^/]+/[^/]+)/commit/([0-9a-f]{40})\.patch", download.group(1))
    if not commit:
        sys.exit(f"{port}/portfile.cmake: patch {entry} is not a GitHub commit")
    print(f"commit-patch {commit.group(1)} {commit.group(2)}")
PY
}

source_tree() {  # with $repo, $commit, $patches set
  git -C "$repo" archive --format=tar "$commit" | tar -x -C "$tmp"
  local patch
  for patch in "${patches[@]}"; do
    case $patch in
      patch\ *) patch -s -p1 -N --no-backup-if-mismatch -d "$tmp" <"${patch#patch }" ;;
      commit-patch\ *)
        local from sha
        read -r from sha <<<"${patch#commit-patch }"
        [ "$from" = "$github" ] || { echo "$0: a patch from $from for $github" >&2; exit 65; }
        git -C "$repo" format-patch -1 --stdout "$sha" | patch -s -p1 -N --no-backup-if-mismatch -d "$tmp" ;;
    esac
  done
}

versions=()
for entry in "${ports[@]}"; do
  read -r port folder github <<<"$entry"
  mirror repo "$github"
  port_dir "$port"
  if [ -z "$repo" ] || [ -z "$port_path" ]; then continue; fi
  description=$(describe_port "$port_path")
  version=$(sed -n 's/^version //p' <<<"$description")
  ref=$(sed -n 's/^ref //p' <<<"$description")
  patches=()
  while IFS= read -r line; do patches+=("$line"); done < <(grep -E '^(commit-)?patch ' <<<"$description" || true)
  commit=$(git -C "$repo" rev-parse --verify -q "$ref^{commit}") || {
    echo "$0: $github has no $ref, which port $port $version fetches: fetch github:$github again" >&2
    exit 65; }
  # A name that is also a branch is the moving kind the pin avoids.
  if [ "$ref" != "$commit" ] && git -C "$repo" rev-parse --verify -q "refs/heads/$ref" >/dev/null; then
    echo "$0: port $port fetches $ref, which is a branch of $github" >&2
    exit 65
  fi
  for patch in "${patches[@]}"; do
    if [[ $patch == patch\ * ]]; then
      patch=${patch#patch }
      [ -f "$patch" ] || { echo "$0: port $port's patch $patch is missing" >&2; exit 65; }
    fi
  done
  make_folder "sources/$folder" "$port $version $ref $commit" -- source_tree
  versions+=("$port $version $ref $commit")
done
if [ ${#versions[@]} -gt 0 ]; then
  printf '%s\n' "${versions[@]}"
fi

if [ ${#missing[@]} -gt 0 ]; then
  printf '%s\n' "${missing[@]}" >&2
  exit 1
fi
echo "== done: $dir"
