"""The cross toolchain for each choice of Macs: one architecture or both.

A small project of C and assembly is configured with toolchain.cmake, with the
project's declarations as the SDK (nothing is linked: VESK_MACOS_NO_LINK), and
its static library built. What comes out must be the Mac's: Mach-O objects of
the architectures asked for, assembly included, in an archive with a symbol
index per architecture, which the linker needs to find anything in it.
"""
import os
import pathlib
import shutil
import subprocess
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE.parent
CMAKE = os.environ.get("VESK_CMAKE", "cmake")

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(shapes LANGUAGES C ASM)
add_library(shapes STATIC answer.c twice.S)
# Never built: what CTest would run were a Mac program registered as a test.
add_executable(program EXCLUDE_FROM_ALL answer.c)
enable_testing()
add_test(NAME program COMMAND program)
"""
ANSWER_C = "int answer(void) { return 42; }\n"
# One routine written for each processor, as libsodium's assembly is.
TWICE_S = textwrap.dedent("""\
    .text
    .globl _twice
    _twice:
    #if defined(__x86_64__)
        leal (%rdi,%rdi), %eax
        retq
    #elif defined(__aarch64__)
        add w0, w0, w0
        ret
    #else
    #error not a Mac processor
    #endif
    """)


def configure(tmp_path, *options):
    if not all(shutil.which(t) for t in ["clang-19", "llvm-libtool-darwin-19", "llvm-lipo-19"]):
        pytest.fail("clang-19, lld-19 and llvm-19 are missing: run scripts/bootstrap")
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT)
    (source / "answer.c").write_text(ANSWER_C)
    (source / "twice.S").write_text(TWICE_S)
    build = tmp_path / "build"
    result = subprocess.run(
        [CMAKE, "-S", str(source), "-B", str(build), "-G", "Ninja",
         "--toolchain", str(HERE / "toolchain.cmake"),
         f"-DCMAKE_OSX_SYSROOT={CHECK / 'sysroot'}", "-DVESK_MACOS_NO_LINK=ON",
         # What a user's own flags would do: replace the toolchain's.
         "-DCMAKE_C_FLAGS=-O2", "-DCMAKE_ASM_FLAGS=-O2", *options],
        capture_output=True, text=True, timeout=300)
    return build, result


def symbol_index(archive):
    """The symbols named by the index (the first member, "__.SYMDEF" or
    "__.SYMDEF SORTED", BSD's layout) of a one-architecture archive; empty when
    there is none."""
    data = archive.read_bytes()
    assert data.startswith(b"!<arch>\n"), data[:8]
    header = data[8:68]
    name, size = header[:16].decode().strip(), int(header[48:58])
    body = data[68:68 + size]
    if name.startswith("#1/"):  # the name follows the header
        length = int(name[3:])
        name, body = body[:length].rstrip(b"\0").decode(), body[length:]
    if not name.startswith("__.SYMDEF"):
        return set()
    table = int.from_bytes(body[:4], "little")
    strings_at = 4 + table + 4
    strings = body[strings_at:strings_at + int.from_bytes(body[4 + table:strings_at], "little")]
    symbols = set()
    for at in range(4, 4 + table, 8):
        offset = int.from_bytes(body[at:at + 4], "little")
        symbols.add(strings[offset:strings.index(b"\0", offset)].decode())
    return symbols


def tool(*arguments):
    return subprocess.run(arguments, capture_output=True, text=True, check=True,
                          timeout=60).stdout


@pytest.mark.parametrize("options, architectures, processor", [
    pytest.param([], ["x86_64", "arm64"], "x86_64", id="universal by default"),
    pytest.param(["-DCMAKE_OSX_ARCHITECTURES=arm64"], ["arm64"], "arm64", id="Apple silicon"),
    pytest.param(["-DCMAKE_OSX_ARCHITECTURES=x86_64"], ["x86_64"], "x86_64", id="Intel"),
    pytest.param(["-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64"], ["arm64", "x86_64"], "x86_64",
                 id="universal, arm64 first"),
])
def test_builds_the_macs_objects_and_archives(tmp_path, options, architectures, processor):
    build, result = configure(tmp_path, *options)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr
    systems = list(build.glob("CMakeFiles/*/CMakeSystem.cmake"))
    assert f'set(CMAKE_SYSTEM_PROCESSOR "{processor}")' in systems[0].read_text()
    built = subprocess.run([CMAKE, "--build", str(build)], capture_output=True, text=True,
                           timeout=300)
    assert built.returncode == 0, built.stdout + built.stderr

    archive = str(build / "libshapes.a")
    # Every object, the assembled one included, is a Mach-O object: two of
    # each processor asked for, and none of another.
    headers = tool("llvm-objdump-19", "--macho", "--private-header", "--arch", "all", archive)
    objects = [line.split()[1] for line in headers.splitlines() if line.startswith("MH_MAGIC")]
    cpus = {"x86_64": "X86_64", "arm64": "ARM64"}
    assert sorted(objects) == sorted(cpus[a] for a in architectures for _ in range(2)), headers
    assert ("(architecture " in headers) == (len(architectures) > 1), headers
    for architecture in architectures:
        # The index the linker reads, naming both routines.
        thin = tmp_path / f"{architecture}.a"
        if len(architectures) > 1:
            tool("llvm-lipo-19", "-thin", architecture, "-output", str(thin), archive)
        else:
            shutil.copy(archive, thin)
        assert {"_answer", "_twice"} <= symbol_index(thin)


def test_refuses_a_processor_no_mac_of_the_helpers_has(tmp_path):
    build, result = configure(tmp_path, "-DCMAKE_OSX_ARCHITECTURES=x86_64;i386")
    assert result.returncode != 0
    assert ("CMAKE_OSX_ARCHITECTURES: i386 is not a Mac the helpers are built for"
            in " ".join(result.stderr.split())), result.stderr


def test_a_mac_program_given_to_ctest_is_refused_not_run(tmp_path):
    build, result = configure(tmp_path)
    assert result.returncode == 0, result.stderr
    run = subprocess.run(["ctest", "--output-on-failure"], cwd=build, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode != 0
    assert f"refused: {build}/program is built for macOS and cannot run on this machine" \
        in run.stdout, run.stdout
