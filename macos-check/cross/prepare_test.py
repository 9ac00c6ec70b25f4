"""prepare.sh: what it makes from the fetched repositories, and how it refuses.

The repositories are small stand-ins made here (git, no network) with the
shapes of the real ones: the 12.0 SDK under root/, the 14.2 copy flat with
Versions/Current folders, a libsodium with its -RELEASE tag. The library ports
that fetch commits by id cannot be stood in for: those repositories are left
missing, which is what the tests of the messages need.
"""
import os
import pathlib
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
PREPARE = HERE / "prepare.sh"

ALL_MISSING = [
    "hexops-graveyard/sdk-macos-12.0",
    "hexops/xcode-frameworks",
    "fmtlib/fmt",
    "nlohmann/json",
    "JuliaStrings/utf8proc",
    "uriparser/uriparser",
    "jedisct1/libsodium",
    "google/googletest",
]

FOUNDATION_TBD = (
    "--- !tapi-tbd\ntbd-version:     4\n"
    "install-name:    '/System/Library/Frameworks/Foundation.framework/Versions/C/Foundation'\n")


def git(*args, cwd):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   cwd=cwd, check=True, capture_output=True)


class Mirrors:
    """A MIRRORS folder of bare repositories made from file trees."""

    def __init__(self, root):
        self.root = root
        root.mkdir()

    def add(self, github, files, tags=(), branches=()):
        work = self.root.parent / ("work-" + github.replace("/", "+"))
        for name, text in files.items():
            path = work / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if text.startswith("-> "):
                path.symlink_to(text[3:])
            else:
                path.write_text(text)
        git("init", "-q", "-b", "main", cwd=work)
        git("add", "-A", cwd=work)
        git("commit", "-q", "-m", "files", cwd=work)
        for tag in tags:
            git("tag", "-a", "-m", tag, tag, cwd=work)
        for branch in branches:
            git("branch", branch, cwd=work)
        bare = self.root / github.replace("/", "+") / "repo"
        bare.parent.mkdir()
        git("clone", "-q", "--bare", str(work), str(bare), cwd=self.root)

    def sdk_12(self):
        self.add("hexops-graveyard/sdk-macos-12.0", {
            "root/usr/include/stdio.h": "/* 12.0 */\n",
            "root/usr/lib/libSystem.B.tbd": "libSystem 12.0\n",
            "root/usr/lib/libSystem.tbd": "-> libSystem.B.tbd",
            "root/usr/lib/libc++.1.tbd": "libc++ 12.0\n",
            "root/usr/lib/libc++.tbd": "-> libc++.1.tbd",
            "root/usr/lib/libc++abi.tbd": "libc++abi 12.0\n",
            "root/System/Library/Frameworks/CoreBluetooth.framework/Versions/A/CoreBluetooth.tbd": "cb\n",
            "root/System/Library/Frameworks/CoreBluetooth.framework/Versions/Current": "-> A",
            "root/System/Library/Frameworks/UserNotifications.framework/Versions/A/UserNotifications.tbd": "un\n",
            "root/System/Library/Frameworks/UserNotifications.framework/Versions/Current": "-> A",
            "README.md": "not part of the SDK\n",
        })

    def sdk_14(self):
        self.add("hexops/xcode-frameworks", {
            "include/stdio.h": "/* 14.2 */\n",
            "lib/libobjc.tbd": "libobjc 14.2\n",
            "Frameworks/Foundation.framework/Foundation.tbd": FOUNDATION_TBD,
            "Frameworks/Foundation.framework/Versions/Current/Foundation.tbd": FOUNDATION_TBD,
            "update.sh": "not part of the SDK\n",
        })


def prepare(mirrors, out):
    return subprocess.run([str(PREPARE), str(mirrors), str(out)],
                          capture_output=True, text=True, timeout=120)


def missing_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("missing ")]


def expected_missing(mirrors, repositories):
    return [f"missing {mirrors}/{github.replace('/', '+')}/repo: fetch github:{github}"
            for github in repositories]


@pytest.fixture
def mirrors(tmp_path):
    return Mirrors(tmp_path / "mirrors")


def test_nothing_fetched_names_every_repository_and_its_fetch(mirrors, tmp_path):
    result = prepare(mirrors.root, tmp_path / "out")
    assert result.returncode == 1
    assert missing_lines(result.stderr) == expected_missing(mirrors.root, ALL_MISSING)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == []


def test_sdks_are_made_from_their_copies_and_the_rest_is_named(mirrors, tmp_path):
    mirrors.sdk_12()
    mirrors.sdk_14()
    out = tmp_path / "out"
    result = prepare(mirrors.root, out)
    assert result.returncode == 1, result.stderr
    assert missing_lines(result.stderr) == expected_missing(mirrors.root, ALL_MISSING[2:])

    sdk12 = out / "sdk-12.0"
    assert (sdk12 / "usr/include/stdio.h").read_text() == "/* 12.0 */\n"
    assert os.readlink(sdk12 / "usr/lib/libSystem.tbd") == "libSystem.B.tbd"
    assert not (sdk12 / "README.md").exists() and not (sdk12 / "root").exists()

    sdk14 = out / "sdk-14.2"
    assert (sdk14 / "usr/include/stdio.h").read_text() == "/* 14.2 */\n"
    assert (sdk14 / "usr/lib/libobjc.tbd").exists()
    assert (sdk14 / "usr/lib/libSystem.B.tbd").read_text() == "libSystem 12.0\n"
    assert (sdk14 / "usr/lib/libc++.tbd").read_text() == "libc++ 12.0\n"
    frameworks = sdk14 / "System/Library/Frameworks"
    assert (frameworks / "CoreBluetooth.framework/Versions/Current/CoreBluetooth.tbd").read_text() == "cb\n"
    assert (frameworks / "UserNotifications.framework/Versions/A/UserNotifications.tbd").exists()
    # The letter of the install name leads to the copy's Current folder.
    assert os.readlink(frameworks / "Foundation.framework/Versions/C") == "Current"
    assert (frameworks / "Foundation.framework/Versions/C/Foundation.tbd").exists()
    assert not (sdk14 / "update.sh").exists()


def test_14_2_needs_the_12_0_copy(mirrors, tmp_path):
    mirrors.sdk_14()
    result = prepare(mirrors.root, tmp_path / "out")
    assert result.returncode == 1
    assert expected_missing(mirrors.root, ALL_MISSING[:1])[0] in missing_lines(result.stderr)
    assert not (tmp_path / "out/sdk-14.2").exists()


def test_a_second_run_keeps_what_it_made(mirrors, tmp_path):
    mirrors.sdk_12()
    out = tmp_path / "out"
    prepare(mirrors.root, out)
    marker = out / "sdk-12.0/usr/include/stdio.h"
    before = marker.stat().st_ino
    result = prepare(mirrors.root, out)
    assert "== sdk-12.0: already made" in result.stdout
    assert marker.stat().st_ino == before
    assert not [p for p in out.iterdir() if p.name.startswith(".")]


def test_a_folder_it_did_not_make_is_left_alone(mirrors, tmp_path):
    mirrors.sdk_12()
    out = tmp_path / "out"
    (out / "sdk-12.0").mkdir(parents=True)
    (out / "sdk-12.0/mine").write_text("keep\n")
    result = prepare(mirrors.root, out)
    assert result.returncode == 73
    assert f"{out}/sdk-12.0 exists and was not made by this script" in result.stderr
    assert (out / "sdk-12.0/mine").read_text() == "keep\n"


@pytest.mark.parametrize("tags, branches, message", [
    pytest.param((), (), "jedisct1/libsodium has no 1.0.22-RELEASE, which port libsodium 1.0.22#1 fetches:"
                 " fetch github:jedisct1/libsodium again", id="tag-missing"),
    pytest.param(("1.0.22-RELEASE",), ("1.0.22-RELEASE",),
                 "port libsodium fetches 1.0.22-RELEASE, which is a branch of jedisct1/libsodium",
                 id="tag-is-also-a-branch"),
])
def test_libsodium_reference_that_is_not_an_immutable_tag_is_refused(mirrors, tmp_path, tags, branches, message):
    # fmt..uriparser are missing, so libsodium is the first port looked at.
    mirrors.add("jedisct1/libsodium", {"configure.ac": "AC_INIT\n"}, tags=tags, branches=branches)
    result = prepare(mirrors.root, tmp_path / "out")
    assert result.returncode == 65
    assert message in result.stderr
    assert not (tmp_path / "out/sources/libsodium").exists()


@pytest.mark.parametrize("args, code, message", [
    pytest.param([], 64, "usage:", id="no-arguments"),
    pytest.param(["/nonexistent/mirrors", "out"], 66, "MIRRORS /nonexistent/mirrors is not a folder",
                 id="mirrors-missing"),
])
def test_bad_arguments(tmp_path, args, code, message):
    result = subprocess.run([str(PREPARE), *args], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == code
    assert message in result.stderr
