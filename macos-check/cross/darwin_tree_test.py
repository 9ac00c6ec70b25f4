"""The project's own tree, configured for the Mac as a Mac configures it.

The tree is configured for Darwin with the cross toolchain (toolchain.cmake):
clang 19 for x86_64- and arm64-apple-macos11.0 (universal, the toolchain's
default), the project's own declarations of the
C library and frameworks as the SDK, and stand-ins for the third-party
libraries: CMake packages and pkg-config files of the shapes vcpkg installs,
over empty static archives and Debian's headers. So the real CMakeLists.txt
files run with APPLE set, the Mac build's checks included, and a configure
error a Mac would meet fails here. Then every source the Mac build compiles,
the tests' included, is compiled for syntax with the flags that configure
gave it, so a source that uses what only Linux has fails here too (but for
those the per-source checks macos.libcxx.* and macos.backend.* compile
already, listed in VESK_MACOS_CHECKED).

Nothing is linked: the declarations hold no library. Linking against Apple's
SDK is cross-build.sh's job.
"""
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE.parent
ROOT = CHECK.parent
CMAKE = os.environ.get("VESK_CMAKE", "cmake")
BUILD = pathlib.Path(os.environ.get("VESK_DARWIN_BUILD", "/tmp/vesk-darwin-tree"))

# Debian's third-party headers, each on its own: /usr/include also holds
# Debian's C library, which is not the Mac's.
HEADERS = ["fmt", "nlohmann", "utf8proc.h", "sodium.h", "sodium", "uriparser", "gtest", "gmock"]

# (CMake package, file, targets) as the libraries' own CMake packages name them.
PACKAGES = [
    ("fmt", "lib/cmake/fmt/fmt-config.cmake", {"fmt::fmt": "libfmt.a"}),
    ("GTest", "lib/cmake/GTest/GTestConfig.cmake",
     {"GTest::gtest": "libgtest.a", "GTest::gtest_main": "libgtest_main.a",
      "GTest::gmock": "libgmock.a", "GTest::gmock_main": "libgmock_main.a"}),
    ("nlohmann_json", "share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake",
     {"nlohmann_json::nlohmann_json": None}),
]
# (pkg-config module, library)
MODULES = [("libutf8proc", "utf8proc"), ("libsodium", "sodium"), ("liburiparser", "uriparser")]


def make_stand_ins(prefix):
    """A prefix of the shape vcpkg installs, whose libraries are empty."""
    (prefix / "include").mkdir(parents=True)
    (prefix / "lib/pkgconfig").mkdir(parents=True)
    for header in HEADERS:
        (prefix / "include" / header).symlink_to(pathlib.Path("/usr/include") / header)
    for _, config, targets in PACKAGES:
        path = prefix / config
        path.parent.mkdir(parents=True, exist_ok=True)
        text = ""
        for target, archive in targets.items():
            if archive:
                (prefix / "lib" / archive).write_text("!<arch>\n")
                text += (f"add_library({target} STATIC IMPORTED)\n"
                         f"set_target_properties({target} PROPERTIES\n"
                         f"  IMPORTED_LOCATION {prefix}/lib/{archive}\n")
            else:
                text += f"add_library({target} INTERFACE IMPORTED)\n"
                text += f"set_target_properties({target} PROPERTIES\n"
            text += f"  INTERFACE_INCLUDE_DIRECTORIES {prefix}/include)\n"
        path.write_text(text)
        version = path.with_name(path.name.replace("Config", "ConfigVersion")
                                 .replace("-config", "-config-version"))
        version.write_text('set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n')
    for module, library in MODULES:
        (prefix / f"lib/lib{library}.a").write_text("!<arch>\n")
        (prefix / f"lib/pkgconfig/{module}.pc").write_text(textwrap.dedent(f"""\
            prefix={prefix}
            libdir=${{prefix}}/lib
            includedir=${{prefix}}/include
            Name: {module}
            Description: stand-in
            Version: 1.0
            Libs: -L${{libdir}} -l{library}
            Cflags: -I${{includedir}}
            """))


@pytest.fixture(scope="module")
def darwin_tree():
    """Configures the tree for Darwin; returns (build folder, configure result)."""
    if not shutil.which("clang++-19") or not shutil.which("ld64.lld-19"):
        pytest.fail("clang-19, lld-19 and llvm-19 are missing: run scripts/bootstrap")
    if BUILD.exists():
        shutil.rmtree(BUILD)
    prefix = BUILD / "prefix"
    make_stand_ins(prefix)
    # The declarations serve as the SDK; libc++ is clang's own, with its
    # availability marks on as Apple ships it.
    includes = f"-isystem {CHECK / 'libcxx'} -isystem {CHECK / 'declarations'}"
    result = subprocess.run(
        [CMAKE, "-S", str(ROOT), "-B", str(BUILD / "tree"), "-G", "Ninja",
         "--toolchain", str(HERE / "toolchain.cmake"),
         f"-DCMAKE_OSX_SYSROOT={CHECK / 'sysroot'}", f"-DVESK_MACOS_PREFIX={prefix}",
         "-DVESK_MACOS_NO_LINK=ON", "-DVESK_WERROR=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         f"-DCMAKE_CXX_FLAGS={includes}", f"-DCMAKE_OBJCXX_FLAGS={includes}"],
        capture_output=True, text=True, timeout=300)
    return BUILD / "tree", result


def test_the_tree_configures_for_darwin(darwin_tree):
    tree, result = darwin_tree
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr
    assert "CMake Error" not in result.stderr, result.stderr
    systems = list(tree.glob("CMakeFiles/*/CMakeSystem.cmake"))
    assert len(systems) == 1 and 'set(CMAKE_SYSTEM_NAME "Darwin")' in systems[0].read_text()
    # The Mac build's programs, bundles for two of them, each followed by
    # its post-link check.
    ninja = (tree / "build.ninja").read_text()
    for program in ["fan-helper/vesk-fan-helper",
                    "bluetooth-helper/VeskBluetooth.app/Contents/MacOS/VeskBluetooth",
                    "notifications-helper/VeskNotifications.app/Contents/MacOS/VeskNotifications"]:
        assert f"-DPROGRAM={tree}/{program} " in ninja, program
    assert ninja.count("linked_libraries.cmake") == 3
    # Each checked for both slices, with the tool that lists them.
    assert ninja.count("-DARCHITECTURES=x86_64,arm64 -DDEPLOYMENT_TARGET=11.0 ") == 3
    assert len(re.findall(r"-DOTOOL=\S*/llvm-objdump-19 ", ninja)) == 3


def test_the_tree_compiles_every_source_for_both_macs(darwin_tree):
    tree, result = darwin_tree
    assert result.returncode == 0, "the tree did not configure"
    entries = json.loads((tree / "compile_commands.json").read_text())
    single = [e["file"] for e in entries
              if "-arch x86_64 -arch arm64 " not in e["command"]]
    assert not single, single
    cache = (tree / "CMakeCache.txt").read_text()
    assert "CMAKE_OSX_ARCHITECTURES:STRING=x86_64;arm64" in cache


def listing(folder):
    return {p.relative_to(folder) for p in folder.rglob("*")
            if "Testing" not in p.relative_to(folder).parts}


def test_ctest_in_the_tree_runs_nothing_built_for_the_mac(darwin_tree):
    # A test program of this tree is a Mac program: listing its cases (test
    # discovery) or running it would hand a Mach-O file to this machine. The
    # tree registers no test, so CTest finds none, succeeds and leaves
    # nothing in the tree.
    tree, result = darwin_tree
    assert result.returncode == 0, "the tree did not configure"
    before = listing(tree)
    for arguments in (["-N"], []):
        run = subprocess.run(["ctest", *arguments], cwd=tree, capture_output=True, text=True,
                             timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        output = run.stdout + run.stderr
        assert "Total Tests: 0" in output or "No tests were found" in output, output
    assert listing(tree) == before


def syntax_check(entry):
    """Compiles one entry of compile_commands.json for syntax only; returns
    (source, errors) or None."""
    arguments = shlex.split(entry["command"])
    if "-o" in arguments:
        at = arguments.index("-o")
        del arguments[at:at + 2]
    arguments = [a for a in arguments if a not in ("-c", "-g")]
    arguments += ["-fsyntax-only"]
    result = subprocess.run(arguments, cwd=entry["directory"], capture_output=True, text=True,
                            timeout=300)
    if result.returncode != 0:
        return entry["file"], result.stderr
    return None


def test_every_source_of_the_mac_build_compiles_for_the_mac(darwin_tree):
    tree, result = darwin_tree
    assert result.returncode == 0, "the tree did not configure"
    entries = json.loads((tree / "compile_commands.json").read_text())
    # The shared sources, the macOS backends and the tests are all there.
    files = {pathlib.Path(e["file"]).relative_to(ROOT).as_posix() for e in entries}
    for expected in ["streams/bounded_output_test.cc", "text/characters.cc",
                     "bluetooth-helper/platform/macos/core_bluetooth.mm",
                     "notifications-helper/platform/user_notification_center.mm",
                     "fan-helper/platform/macos_iokit.cc"]:
        assert expected in files, expected
    assert not any("/linux/" in f or "bluez" in f or "freedesktop" in f for f in files), files
    # The sources macos.libcxx.* and macos.backend.* check already.
    checked = set()
    if "VESK_MACOS_CHECKED" in os.environ:
        checked = set(pathlib.Path(os.environ["VESK_MACOS_CHECKED"]).read_text().split())
    entries = [e for e in entries if e["file"] not in checked]
    jobs = int(os.environ.get("VESK_DARWIN_JOBS", "2"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        failures = [f for f in pool.map(syntax_check, entries) if f]
    assert not failures, "\n".join(f"{source}:\n{errors}" for source, errors in failures)
