"""The Mac build's rule that shipped programs load only the system's libraries.

Both halves run here without a Mac: linked_libraries.cmake (the check after
each link) reads `otool -L` listings of the shapes a Mac gives, from a
stand-in otool; deliverables.cmake (the check at configure time) runs in a
small CMake project whose imported libraries look like those that vcpkg,
Homebrew and pkg-config give a Mac build.
"""
import os
import pathlib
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


def run_linked_libraries(tmp_path, program, otool_stdout, otool_status=0):
    """Runs linked_libraries.cmake on `program` with a stand-in otool that
    answers `otool -L <program>` with `otool_stdout` and nothing else."""
    answer = tmp_path / "listing"
    answer.write_text(otool_stdout)
    otool = tmp_path / "otool"
    otool.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        [ "$#" -eq 2 ] && [ "$1" = -L ] && [ "$2" = '{program}' ] || {{ echo "otool: bad arguments: $*" >&2; exit 64; }}
        cat '{answer}'
        exit {otool_status}
        """))
    otool.chmod(0o755)
    return subprocess.run(
        [CMAKE, f"-DPROGRAM={program}", f"-DOTOOL={otool}", "-P",
         str(HERE / "linked_libraries.cmake")],
        capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("program, text", [
    pytest.param(BLUETOOTH, listing(BLUETOOTH, *SYSTEM_BLUETOOTH),
                 id="app bundle: frameworks, libc++, libobjc, libSystem"),
    pytest.param(FAN, listing(FAN, *SYSTEM_FAN),
                 id="fan helper: IOKit, CoreFoundation, libc++, libSystem"),
    pytest.param(FAN, listing(f"{FAN} (architecture x86_64)", *SYSTEM_FAN)
                 + listing(f"{FAN} (architecture arm64)", *SYSTEM_FAN),
                 id="universal file, one section per architecture"),
    pytest.param(BLUETOOTH, weak(listing(BLUETOOTH, *SYSTEM_BLUETOOTH), SYSTEM_BLUETOOTH[2]),
                 id="weakly linked system framework"),
])
def test_accepts_programs_that_load_only_system_libraries(tmp_path, program, text):
    result = run_linked_libraries(tmp_path, program, text)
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
    result = run_linked_libraries(tmp_path, BLUETOOTH, text)
    assert result.returncode != 0
    assert ("VeskBluetooth loads libraries from outside the system (/usr/lib, /System/Library):"
            in words(result.stderr)), result.stderr
    for library in foreign:
        assert library in lines(result.stderr), f"{library} not named"
    for library in SYSTEM_BLUETOOTH:
        assert library not in result.stderr, f"{library} named"


@pytest.mark.parametrize("text, status, message", [
    pytest.param("", 1, "vesk-fan-helper: cannot list its libraries with", id="otool fails"),
    pytest.param(f"{FAN}:\n", 0, "vesk-fan-helper: no library found in its otool -L listing",
                 id="a listing without any library"),
    pytest.param(f"{FAN}: is not an object file\n", 0,
                 "vesk-fan-helper: no library found in its otool -L listing",
                 id="not an object file"),
])
def test_a_listing_it_cannot_read_is_a_failure_not_a_pass(tmp_path, text, status, message):
    result = run_linked_libraries(tmp_path, FAN, text, otool_status=status)
    assert result.returncode != 0
    assert message in words(result.stderr), result.stderr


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
    # An otool that lists `libraries` for whichever file it is asked about,
    # and notes which that was.
    (tmp_path / "libraries").write_text(listing("", *libraries).split("\n", 1)[1])
    asked = tmp_path / "asked"
    otool = tmp_path / "otool"
    otool.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        [ "$1" = -L ] || exit 64
        echo "$2" >> '{asked}'
        echo "$2:"
        cat '{tmp_path / "libraries"}'
        """))
    otool.chmod(0o755)
    assert configure(tmp_path, "", f"-DCMAKE_OTOOL={otool}").returncode == 0
    result = subprocess.run([CMAKE, "--build", str(tmp_path / "build")],
                            capture_output=True, text=True, timeout=120)
    assert asked.read_text() == f"{tmp_path / 'build' / 'program'}\n"
    assert (result.returncode == 0) == builds, result.stdout + result.stderr
    # A refused program does not stay behind for an install to ship.
    assert (tmp_path / "build" / "program").exists() == builds
    if not builds:
        assert "program loads libraries from outside the system" in words(result.stdout)
        assert "@rpath/libfmt.11.dylib" in lines(result.stdout)
