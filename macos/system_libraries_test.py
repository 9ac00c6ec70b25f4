"""The Mac build's rule that shipped programs load only the system's libraries.

Both halves run here without a Mac: linked_libraries.cmake (the check after
each link) reads `otool -arch all` listings of the shapes a Mac gives, from a
stand-in otool, and real universal programs linked here with LLVM's Mach-O
tools; deliverables.cmake (the check at configure time) runs in a small CMake
project whose imported libraries look like those that vcpkg, Homebrew and
pkg-config give a Mac build.
"""
import dataclasses
import os
import pathlib
import shutil
import subprocess
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
CMAKE = os.environ.get("VESK_CMAKE", "cmake")

SDK = "/Library/Developer/CommandLineTools/SDKs/MacOSX.sdk"


def listing(program, *libraries):
    lines = [f"{program}:"]
    lines += [f"\t{library} (compatibility version 1.0.0, current version 1.0.0)"
              for library in libraries]
    return "\n".join(lines) + "\n"


BLUETOOTH = "/build/bluetooth-helper/VeskBluetooth.app/Contents/MacOS/VeskBluetooth"
FAN = "/build/fan-helper/vesk-fan-helper"
SYSTEM_BLUETOOTH = [
    "/System/Library/Frameworks/Foundation.framework/Versions/C/Foundation",
    "/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit",
    "/System/Library/Frameworks/CoreBluetooth.framework/Versions/A/CoreBluetooth",
    "/usr/lib/libobjc.A.dylib",
    "/usr/lib/libc++.1.dylib",
    "/usr/lib/libSystem.B.dylib",
    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
]
SYSTEM_FAN = [
    "/System/Library/Frameworks/IOKit.framework/Versions/A/IOKit",
    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
    "/usr/lib/libc++.1.dylib",
    "/usr/lib/libSystem.B.dylib",
]
CPU_TYPES = {"x86_64": 16777223, "arm64": 16777228}


@dataclasses.dataclass
class Slice:
    """One architecture of a program as otool shows it. By default what ld64
    writes for the helpers: LC_BUILD_VERSION for macOS (platform 1) 11.0, and
    the ad-hoc signature on arm64 only."""
    architecture: str
    libraries: list
    minos: str | None = "11.0"
    platform: int = 1
    signed: bool | None = None

    def headers(self):
        """`otool -h -l` of the slice, the load commands the check reads among
        others."""
        text = textwrap.dedent(f"""\
            Mach header
                  magic  cputype cpusubtype  caps    filetype ncmds sizeofcmds      flags
             0xfeedfacf {CPU_TYPES[self.architecture]:>8}          0  0x00           2    17       1192 0x00200085
            Load command 0
                  cmd LC_SEGMENT_64
              cmdsize 72
              segname __PAGEZERO
            """)
        if self.minos:
            text += textwrap.dedent(f"""\
                Load command 1
                      cmd LC_BUILD_VERSION
                  cmdsize 32
                 platform {self.platform}
                    minos {self.minos}
                      sdk 14.2
                   ntools 1
                     tool 3
                  version 1053.12
                """)
        else:
            text += textwrap.dedent("""\
                Load command 1
                      cmd LC_VERSION_MIN_MACOSX
                  cmdsize 16
                  version 10.15
                      sdk 14.2
                """)
        for number, library in enumerate(self.libraries, start=2):
            text += textwrap.dedent(f"""\
                Load command {number}
                          cmd LC_LOAD_DYLIB
                      cmdsize 56
                         name {library} (offset 24)
                """)
        if self.signed if self.signed is not None else self.architecture == "arm64":
            text += textwrap.dedent("""\
                Load command 40
                      cmd LC_CODE_SIGNATURE
                  cmdsize 16
                  dataoff 49424
                 datasize 544
                """)
        return text


def otool_listings(program, slices):
    """(`otool -arch all -L`, `otool -arch all -h -l`) of a program made of
    `slices`: one section per architecture for a universal file, one section
    without an architecture for a thin one."""
    libraries, headers = "", ""
    for one in slices:
        name = program if len(slices) == 1 else f"{program} (architecture {one.architecture})"
        libraries += listing(name, *one.libraries)
        headers += f"{name}:\n" + one.headers()
    return libraries, headers


def universal(libraries, arm64_libraries=None, **arm64):
    return [Slice("x86_64", libraries), Slice("arm64", arm64_libraries or libraries, **arm64)]


def weak(text, library):
    """The listing with `library` weakly linked, as otool shows it."""
    return text.replace(f"{library} (compatibility version 1.0.0, current version 1.0.0)",
                        f"{library} (compatibility version 1.0.0, current version 1.0.0, weak)")


def words(text):
    """CMake rewraps the sentences of its error messages: compare them word
    for word."""
    return " ".join(text.split())


def lines(text):
    return [line.strip() for line in text.splitlines()]


def run_check(tmp_path, program, libraries, headers, otool_status=0, architectures=None):
    """Runs linked_libraries.cmake on `program` with a stand-in otool that
    answers `otool -arch all -L <program>` with `libraries`, `otool -arch all
    -h -l <program>` with `headers`, and nothing else."""
    (tmp_path / "libraries").write_text(libraries)
    (tmp_path / "headers").write_text(headers)
    otool = tmp_path / "otool"
    otool.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        [ "$1 $2" = "-arch all" ] || {{ echo "otool: bad arguments: $*" >&2; exit 64; }}
        shift 2
        case "$*" in
          "-L {program}") cat '{tmp_path / "libraries"}' ;;
          "-h -l {program}") cat '{tmp_path / "headers"}' ;;
          *) echo "otool: bad arguments: $*" >&2; exit 64 ;;
        esac
        exit {otool_status}
        """))
    otool.chmod(0o755)
    arguments = [] if architectures is None else [f"-DARCHITECTURES={architectures}"]
    return subprocess.run(
        [CMAKE, f"-DPROGRAM={program}", f"-DOTOOL={otool}", *arguments, "-P",
         str(HERE / "linked_libraries.cmake")],
        capture_output=True, text=True, timeout=60)


def run_linked_libraries(tmp_path, program, slices, architectures="x86_64,arm64"):
    return run_check(tmp_path, program, *otool_listings(program, slices),
                     architectures=architectures)


@pytest.mark.parametrize("program, slices, architectures", [
    pytest.param(BLUETOOTH, [Slice("x86_64", SYSTEM_BLUETOOTH)], "x86_64",
                 id="app bundle: frameworks, libc++, libobjc, libSystem"),
    pytest.param(FAN, [Slice("x86_64", SYSTEM_FAN)], "x86_64",
                 id="fan helper: IOKit, CoreFoundation, libc++, libSystem"),
    pytest.param(FAN, [Slice("arm64", SYSTEM_FAN)], "arm64", id="Apple silicon only"),
    pytest.param(FAN, universal(SYSTEM_FAN), "x86_64,arm64",
                 id="universal file, one section per architecture"),
    pytest.param(BLUETOOTH, universal(SYSTEM_BLUETOOTH), "x86_64;arm64",
                 id="universal bundle, architectures as a CMake list"),
    pytest.param(FAN, universal(SYSTEM_FAN), None,
                 id="universal file, architectures not given: both expected"),
])
def test_accepts_programs_whose_every_slice_loads_only_system_libraries(
        tmp_path, program, slices, architectures):
    result = run_linked_libraries(tmp_path, program, slices, architectures)
    assert result.returncode == 0, result.stderr


def test_accepts_a_weakly_linked_system_framework(tmp_path):
    libraries, headers = otool_listings(BLUETOOTH, universal(SYSTEM_BLUETOOTH))
    result = run_check(tmp_path, BLUETOOTH, weak(libraries, SYSTEM_BLUETOOTH[2]), headers)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("foreign", [
    pytest.param(["@rpath/libfmt.11.dylib"], id="rpath-relative, as a dynamic fmt leaves it"),
    pytest.param(["/opt/homebrew/opt/libsodium/lib/libsodium.26.dylib",
                  "/usr/local/opt/uriparser/lib/liburiparser.1.dylib"],
                 id="Homebrew on Apple silicon and on Intel"),
    pytest.param(["@executable_path/../Frameworks/Sparkle.framework/Versions/B/Sparkle",
                  "@loader_path/libutf8proc.3.dylib"],
                 id="next to the executable or the loader"),
    pytest.param(["/Library/Frameworks/Foo.framework/Versions/A/Foo"],
                 id="a third-party framework folder"),
    pytest.param(["/Users/me/My Libraries/libfoo.dylib"],
                 id="a user's folder with a space in its name"),
    pytest.param(["/usr/lib/../local/lib/libfmt.11.dylib"],
                 id="a system prefix that leads out of it"),
    pytest.param(["/usr/libexec/libfoo.dylib", "/System/LibraryExtras/libbar.dylib"],
                 id="a folder whose name only begins like a system one"),
])
@pytest.mark.parametrize("weakly", [False, True], ids=["linked", "weakly linked"])
def test_refuses_any_library_outside_the_system_and_names_each(tmp_path, foreign, weakly):
    text = listing(BLUETOOTH, *SYSTEM_BLUETOOTH[:3], *foreign, *SYSTEM_BLUETOOTH[3:])
    if weakly:
        text = weak(text, foreign[0])
    headers = f"{BLUETOOTH}:\n" + Slice("x86_64", SYSTEM_BLUETOOTH).headers()
    result = run_check(tmp_path, BLUETOOTH, text, headers, architectures="x86_64")
    assert result.returncode != 0
    assert ("VeskBluetooth loads libraries from outside the system (/usr/lib, /System/Library):"
            in words(result.stderr)), result.stderr
    for library in foreign:
        assert library in lines(result.stderr), f"{library} not named"
    for library in SYSTEM_BLUETOOTH:
        assert library not in result.stderr, f"{library} named"


HOMEBREW_FOO = "/opt/homebrew/lib/libfoo.dylib"
INTEL_FOO = "/usr/local/lib/libfoo.dylib"


@pytest.mark.parametrize("slices, architectures, expected", [
    pytest.param(universal(SYSTEM_FAN, SYSTEM_FAN + [HOMEBREW_FOO]), "x86_64,arm64",
                 ["vesk-fan-helper loads libraries from outside the system", HOMEBREW_FOO,
                  "(arm64)"],
                 id="Homebrew's library in the arm64 slice only"),
    pytest.param([Slice("x86_64", SYSTEM_FAN + [INTEL_FOO]), Slice("arm64", SYSTEM_FAN)],
                 "x86_64,arm64", [INTEL_FOO, "(x86_64)"],
                 id="a library in the x86_64 slice only"),
    pytest.param(universal(SYSTEM_FAN + ["@rpath/libfmt.11.dylib"]), "x86_64,arm64",
                 ["@rpath/libfmt.11.dylib", "(x86_64 and arm64)"], id="in both slices"),
    pytest.param([Slice("x86_64", SYSTEM_FAN)], "x86_64,arm64",
                 ["vesk-fan-helper lacks its arm64 slice: it holds x86_64, the build is for "
                  "x86_64 and arm64"], id="an Intel-only program in a universal build"),
    pytest.param([Slice("arm64", SYSTEM_FAN)], None,
                 ["vesk-fan-helper lacks its x86_64 slice: it holds arm64, the build is for "
                  "x86_64 and arm64"], id="an arm64-only program, architectures not given"),
    pytest.param(universal(SYSTEM_FAN), "arm64",
                 ["vesk-fan-helper holds a slice the build is not for: x86_64 (the build is "
                  "for arm64)"], id="a slice the build is not for"),
    pytest.param(universal(SYSTEM_FAN, minos="12.0"), "x86_64,arm64",
                 ["vesk-fan-helper: its arm64 slice is not for macOS 11.0 and later "
                  "(LC_BUILD_VERSION platform 1, minos 12.0)"],
                 id="arm64 slice for a newer macOS"),
    pytest.param([Slice("x86_64", SYSTEM_FAN, minos=None), Slice("arm64", SYSTEM_FAN)],
                 "x86_64,arm64",
                 ["vesk-fan-helper: its x86_64 slice is not for macOS 11.0 and later "
                  "(LC_BUILD_VERSION platform none, minos none)"],
                 id="x86_64 slice with an older system's load command"),
    pytest.param(universal(SYSTEM_FAN, platform=2), "x86_64,arm64",
                 ["vesk-fan-helper: its arm64 slice is not for macOS 11.0 and later "
                  "(LC_BUILD_VERSION platform 2, minos 11.0)"], id="arm64 slice built for iOS"),
    pytest.param(universal(SYSTEM_FAN, signed=False), "x86_64,arm64",
                 ["vesk-fan-helper: its arm64 slice carries no code signature (LC_CODE_SIGNATURE): "
                  "Apple silicon runs no unsigned arm64 code"], id="unsigned arm64 slice"),
    pytest.param([Slice("arm64", SYSTEM_FAN, signed=False)], "arm64",
                 ["its arm64 slice carries no code signature"], id="unsigned arm64-only program"),
])
def test_refuses_a_program_any_of_whose_slices_fails(tmp_path, slices, architectures, expected):
    result = run_linked_libraries(tmp_path, FAN, slices, architectures)
    assert result.returncode != 0
    for text in expected:
        assert text in words(result.stderr), result.stderr
    assert "(/build/fan-helper/vesk-fan-helper removed)" in words(result.stderr)


def test_names_every_fault_of_every_slice_at_once(tmp_path):
    slices = [Slice("x86_64", SYSTEM_FAN + [INTEL_FOO], minos="10.15"),
              Slice("arm64", SYSTEM_FAN + [HOMEBREW_FOO], signed=False)]
    result = run_linked_libraries(tmp_path, FAN, slices)
    assert result.returncode != 0
    for text in ["its x86_64 slice is not for macOS 11.0 and later",
                 "its arm64 slice carries no code signature", INTEL_FOO, HOMEBREW_FOO]:
        assert text in words(result.stderr), result.stderr


@pytest.mark.parametrize("libraries, headers, status, message", [
    pytest.param("", "", 1, "vesk-fan-helper: cannot be checked:", id="otool fails"),
    pytest.param(f"{FAN}:\n", f"{FAN}:\n" + Slice("x86_64", []).headers(), 0,
                 "vesk-fan-helper: no library found in its otool -L listing",
                 id="a listing without any library"),
    pytest.param(f"{FAN}: is not an object file\n", f"{FAN}: is not an object file\n", 0,
                 "vesk-fan-helper: cannot be checked:", id="not an object file"),
    pytest.param(f"{FAN}:\n", f"{FAN}:\nMach header\n", 0,
                 "vesk-fan-helper: cannot be checked: no architecture found in its Mach header",
                 id="a header without a CPU type"),
    pytest.param(otool_listings(FAN, universal(SYSTEM_FAN))[0],
                 otool_listings(FAN, [Slice("x86_64", SYSTEM_FAN)])[1], 0,
                 "vesk-fan-helper: cannot be checked: its listings do not show the same slices",
                 id="listings of different slices"),
    pytest.param(otool_listings(FAN, [Slice("arm64", SYSTEM_FAN), Slice("x86_64", SYSTEM_FAN)])[0],
                 otool_listings(FAN, universal(SYSTEM_FAN))[1], 0,
                 "vesk-fan-helper: cannot be checked: its listings show its slices in different "
                 "orders", id="slices in different orders"),
])
def test_a_listing_it_cannot_read_is_a_failure_not_a_pass(tmp_path, libraries, headers, status,
                                                          message):
    result = run_check(tmp_path, FAN, libraries, headers, otool_status=status,
                       architectures="x86_64")
    assert result.returncode != 0
    assert message in words(result.stderr), result.stderr


def test_a_universal_file_listed_as_one_architecture_cannot_be_checked(tmp_path):
    # What LLVM's otool gives for a universal file: it ignores -arch and lists
    # the first slice as if it were the whole file.
    program = tmp_path / "vesk-fan-helper"
    program.write_bytes(bytes.fromhex("cafebabe00000002") + bytes(64))
    result = run_check(tmp_path, str(program),
                       *otool_listings(str(program), [Slice("x86_64", SYSTEM_FAN)]),
                       architectures="x86_64")
    assert result.returncode != 0
    assert ("vesk-fan-helper: cannot be checked: it is a universal file, but "
            in words(result.stderr)), result.stderr
    assert not program.exists()


# Real programs, linked here as the cross build links the helpers (clang 19,
# ld64.lld, llvm-lipo), against stubs of the shape of the SDK's .tbd files, and
# checked as the cross build checks them, with llvm-objdump.
LIBSYSTEM_TBD = """\
--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/usr/lib/libSystem.B.dylib'
current-version: 1311
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ dyld_stub_binder, _puts ]
...
"""
FOO_TBD = """\
--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/opt/homebrew/lib/libfoo.dylib'
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ _foo ]
...
"""


@pytest.fixture(scope="module")
def mach_o(tmp_path_factory):
    """Links a program for one architecture: link(name, architecture,
    *options) returns its path."""
    tools = ["clang-19", "ld64.lld-19", "llvm-lipo-19", "llvm-objdump-19", "llvm-otool-19"]
    if not all(shutil.which(tool) for tool in tools):
        pytest.fail(f"{', '.join(tools)} are needed: run scripts/bootstrap")
    folder = tmp_path_factory.mktemp("mach-o")
    (folder / "libSystem.tbd").write_text(LIBSYSTEM_TBD)
    (folder / "libfoo.tbd").write_text(FOO_TBD)
    (folder / "clean.c").write_text("int puts(const char *);\n"
                                    "int main(void) { return puts(\"fan\"); }\n")
    (folder / "foo.c").write_text("int foo(void);\nint main(void) { return foo(); }\n")

    def link(name, architecture, source="clean.c", *options, minos="11.0"):
        output = folder / f"{name}-{architecture}"
        subprocess.run(["clang-19", f"--target={architecture}-apple-macos{minos}", "-nostdlib",
                        "-fuse-ld=lld", str(folder / source), str(folder / "libSystem.tbd"),
                        *options, "-o", str(output)], check=True, timeout=60)
        return output

    def join(name, *slices):
        output = folder / name
        subprocess.run(["llvm-lipo-19", "-create", *map(str, slices), "-output", str(output)],
                       check=True, timeout=60)
        return output
    return link, join


def test_real_universal_programs_are_checked_slice_by_slice(mach_o, tmp_path):
    link, join = mach_o
    x86_64 = link("clean", "x86_64")
    programs = {
        "clean": join("clean", x86_64, link("clean", "arm64")),
        "dirty arm64": join("dirty", x86_64,
                            link("dirty", "arm64", "foo.c", str(x86_64.parent / "libfoo.tbd"))),
        "unsigned arm64": join("unsigned", x86_64,
                               link("unsigned", "arm64", "clean.c", "-Wl,-no_adhoc_codesign")),
        "old x86_64": join("old", link("old", "x86_64", minos="10.15"), link("clean", "arm64")),
        "x86_64 only": x86_64,
    }
    refusals = {
        "clean": None,
        "dirty arm64": f"loads libraries from outside the system (/usr/lib, /System/Library): "
                       f"{HOMEBREW_FOO} (arm64)",
        "unsigned arm64": "its arm64 slice carries no code signature",
        "old x86_64": "its x86_64 slice is not for macOS 11.0 and later "
                      "(LC_BUILD_VERSION platform macos, minos 10.15)",
        "x86_64 only": "lacks its arm64 slice: it holds x86_64",
    }
    for case, program in programs.items():
        checked = tmp_path / program.name
        shutil.copy(program, checked)
        result = subprocess.run(
            [CMAKE, f"-DPROGRAM={checked}", "-DOTOOL=llvm-objdump-19",
             "-DARCHITECTURES=x86_64,arm64", "-P", str(HERE / "linked_libraries.cmake")],
            capture_output=True, text=True, timeout=60)
        if refusals[case] is None:
            assert result.returncode == 0, f"{case}: {result.stderr}"
        else:
            assert result.returncode != 0, f"{case} was accepted"
            assert refusals[case] in words(result.stderr), f"{case}: {result.stderr}"

    # LLVM's otool lists only one slice of a universal file, whatever -arch
    # says: the check refuses to judge the file by it.
    checked = tmp_path / "clean"
    shutil.copy(programs["clean"], checked)
    result = subprocess.run(
        [CMAKE, f"-DPROGRAM={checked}", "-DOTOOL=llvm-otool-19", "-P",
         str(HERE / "linked_libraries.cmake")], capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "cannot be checked: it is a universal file" in words(result.stderr), result.stderr


# The configure-time check, in a project of the Mac build's shape: programs
# linking static libraries of ours that link imported libraries.
PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(shapes LANGUAGES C)
set(CMAKE_OSX_SYSROOT {sdk})
include({deliverables})
file(WRITE ${{CMAKE_BINARY_DIR}}/program.c "int main(void) {{ return 0; }}\\n")
add_executable(program ${{CMAKE_BINARY_DIR}}/program.c)
add_library(ours STATIC ${{CMAKE_BINARY_DIR}}/program.c)
target_link_libraries(program PRIVATE ours)
{libraries}
vesk_macos_check_after_link(program)
vesk_macos_system_libraries_only(program)
"""


def configure(tmp_path, libraries, *options):
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT.format(
        sdk=SDK, deliverables=HERE / "deliverables.cmake", libraries=libraries))
    return subprocess.run(
        [CMAKE, "-S", str(source), "-B", str(tmp_path / "build"), "-G", "Ninja", *options],
        capture_output=True, text=True, timeout=120)


STATIC_FROM_VCPKG = """\
set(prefix /src/build/macos/vcpkg_installed/x64-osx-vesk)
add_library(fmt::fmt STATIC IMPORTED)
set_target_properties(fmt::fmt PROPERTIES IMPORTED_CONFIGURATIONS "RELEASE;DEBUG"
  IMPORTED_LOCATION_RELEASE ${prefix}/lib/libfmt.a
  IMPORTED_LOCATION_DEBUG ${prefix}/debug/lib/libfmtd.a)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  INTERFACE_LINK_LIBRARIES ${prefix}/lib/libsodium.a)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(Threads::Threads INTERFACE IMPORTED)
target_link_libraries(ours PRIVATE fmt::fmt PkgConfig::SODIUM nlohmann_json::nlohmann_json)
target_link_libraries(program PRIVATE Threads::Threads -lm
  "-framework IOKit" "-framework CoreFoundation" ${CMAKE_OSX_SYSROOT}/usr/lib/libz.tbd)
"""


def test_configure_accepts_static_header_only_and_system_libraries(tmp_path):
    result = configure(tmp_path, STATIC_FROM_VCPKG)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("libraries, named", [
    pytest.param(
        "add_library(PkgConfig::SODIUM INTERFACE IMPORTED)\n"
        "set_target_properties(PkgConfig::SODIUM PROPERTIES\n"
        "  INTERFACE_LINK_LIBRARIES /opt/homebrew/lib/libsodium.dylib)\n"
        "target_link_libraries(ours PRIVATE PkgConfig::SODIUM)\n",
        "/opt/homebrew/lib/libsodium.dylib (linked by PkgConfig::SODIUM)",
        id="Homebrew's libsodium through pkg-config"),
    pytest.param(
        "add_library(fmt::fmt SHARED IMPORTED)\n"
        "set_target_properties(fmt::fmt PROPERTIES IMPORTED_CONFIGURATIONS RELEASE\n"
        "  IMPORTED_LOCATION_RELEASE /usr/local/lib/libfmt.11.0.2.dylib)\n"
        "target_link_libraries(ours PRIVATE fmt::fmt)\n",
        "fmt::fmt: /usr/local/lib/libfmt.11.0.2.dylib",
        id="a shared fmt from its CMake package, privately through a static library"),
    pytest.param(
        "add_library(Foo::foo STATIC IMPORTED)\n"
        "set_target_properties(Foo::foo PROPERTIES IMPORTED_LOCATION /src/vcpkg/lib/libfoo.a\n"
        "  INTERFACE_LINK_LIBRARIES \"$<LINK_ONLY:/usr/local/opt/zlib/lib/libz.1.dylib>\")\n"
        "target_link_libraries(ours PRIVATE Foo::foo)\n",
        "/usr/local/opt/zlib/lib/libz.1.dylib (linked by Foo::foo)",
        id="a static archive whose own dependency is dynamic"),
    pytest.param(
        "add_library(Uriparser::uriparser UNKNOWN IMPORTED)\n"
        "set_target_properties(Uriparser::uriparser PROPERTIES\n"
        "  IMPORTED_LOCATION /usr/local/lib/liburiparser.dylib)\n"
        "target_link_libraries(program PRIVATE Uriparser::uriparser)\n",
        "Uriparser::uriparser: /usr/local/lib/liburiparser.dylib",
        id="a library found by a find module"),
    pytest.param(
        "target_link_libraries(ours PUBLIC -lsodium)\n",
        "-lsodium (linked by ours): a library named without its path",
        id="a library named without its path"),
    pytest.param(
        "target_link_libraries(program PRIVATE /Library/Frameworks/Sparkle.framework)\n",
        "/Library/Frameworks/Sparkle.framework (linked by program)",
        id="a third-party framework"),
    pytest.param(
        f"target_link_libraries(program PRIVATE {SDK}/usr/lib/../../../../../opt/lib/libfoo.dylib)\n",
        f"{SDK}/usr/lib/../../../../../opt/lib/libfoo.dylib (linked by program)",
        id="a path that leads out of the SDK"),
    pytest.param(
        "add_library(shared_ours SHARED ${CMAKE_BINARY_DIR}/program.c)\n"
        "target_link_libraries(program PRIVATE shared_ours)\n",
        "shared_ours: a dynamic library of this project",
        id="a dynamic library of ours"),
    pytest.param(
        "file(WRITE ${CMAKE_BINARY_DIR}/below/CMakeLists.txt\n"
        "  \"add_library(PkgConfig::SODIUM INTERFACE IMPORTED)\\n"
        "target_link_libraries(ours PRIVATE PkgConfig::SODIUM)\\n\")\n"
        "add_subdirectory(${CMAKE_BINARY_DIR}/below below)\n",
        "PkgConfig::SODIUM (linked by ours): a target not visible in the top directory "
        "(find its package in the top CMakeLists.txt)",
        id="an imported target made in a folder below"),
])
def test_configure_refuses_a_third_party_dynamic_library_and_names_it(tmp_path, libraries, named):
    result = configure(tmp_path, libraries)
    assert result.returncode != 0
    assert "Third-party dynamic libraries in programs shipped to Macs:" in words(result.stderr)
    assert "program would link dynamically:" in lines(result.stderr)
    assert named in lines(result.stderr), result.stderr


def test_configure_refuses_a_program_not_checked_after_its_link(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(
        PROJECT.format(sdk=SDK, deliverables=HERE / "deliverables.cmake", libraries="")
        .replace("vesk_macos_check_after_link(program)\n", ""))
    result = subprocess.run(
        [CMAKE, "-S", str(source), "-B", str(tmp_path / "build"), "-G", "Ninja"],
        capture_output=True, text=True, timeout=120)
    assert result.returncode != 0
    assert (f"program is not checked after its link: call vesk_macos_check_after_link(program) "
            f"in {source}") in words(result.stderr), result.stderr


def test_the_check_after_link_is_added_only_where_the_program_is_made(tmp_path):
    result = configure(tmp_path, "file(WRITE ${CMAKE_BINARY_DIR}/below/CMakeLists.txt\n"
                                 "  \"vesk_macos_check_after_link(program)\\n\")\n"
                                 "add_subdirectory(${CMAKE_BINARY_DIR}/below below)\n")
    assert result.returncode != 0
    assert ("CMake attaches a step to a target only in the directory that made it"
            in words(result.stderr)), result.stderr


@pytest.mark.parametrize("libraries, builds", [
    pytest.param(SYSTEM_FAN, True, id="system libraries only"),
    pytest.param(SYSTEM_FAN + ["@rpath/libfmt.11.dylib"], False, id="a dynamic fmt"),
])
def test_every_link_of_a_program_is_followed_by_the_check(tmp_path, libraries, builds):
    # An otool that lists `libraries` for whichever file it is asked about, as
    # an x86_64 program, and notes which that was.
    text, headers = otool_listings("PROGRAM", [Slice("x86_64", libraries)])
    (tmp_path / "libraries").write_text(text)
    (tmp_path / "headers").write_text(headers)
    asked = tmp_path / "asked"
    otool = tmp_path / "otool"
    otool.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        [ "$1 $2" = "-arch all" ] || exit 64
        case "$3" in
          -L) echo "$4" >> '{asked}'; sed "s|^PROGRAM|$4|" '{tmp_path / "libraries"}' ;;
          -h) [ "$4" = -l ] || exit 64; sed "s|^PROGRAM|$5|" '{tmp_path / "headers"}' ;;
          *) exit 64 ;;
        esac
        """))
    otool.chmod(0o755)
    assert configure(tmp_path, "", f"-DCMAKE_OTOOL={otool}",
                     "-DCMAKE_OSX_ARCHITECTURES=x86_64").returncode == 0
    result = subprocess.run([CMAKE, "--build", str(tmp_path / "build")],
                            capture_output=True, text=True, timeout=120)
    assert asked.read_text() == f"{tmp_path / 'build' / 'program'}\n"
    assert (result.returncode == 0) == builds, result.stdout + result.stderr
    # A refused program does not stay behind for an install to ship.
    assert (tmp_path / "build" / "program").exists() == builds
    if not builds:
        assert "program loads libraries from outside the system" in words(result.stdout)
        assert "@rpath/libfmt.11.dylib" in lines(result.stdout)
