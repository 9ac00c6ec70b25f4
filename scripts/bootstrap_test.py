"""scripts/bootstrap as a user who is not root: with sudo it installs what
is missing through sudo; without sudo, or when sudo refuses, it says what is
missing and how to install it, before anything is tried, and fails. Runs as
nobody when the test runs as root. apt-get, dpkg-query and sudo are stand-ins
on PATH, so nothing is installed."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

BOOTSTRAP = Path(__file__).resolve().with_name("bootstrap")

# dpkg-query answers "installed" for every package but those in $MISSING.
DPKG_QUERY = """#!/bin/sh
for p in $MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'install ok installed'
"""
APT_GET = """#!/bin/sh
echo "apt-get $*" >>"$CALLS"
"""
SUDO_ALLOWS = """#!/bin/sh
echo "sudo $*" >>"$CALLS"
[ "$1" = -v ] || exec "$@"
"""
SUDO_REFUSES = """#!/bin/sh
echo "sudo $*" >>"$CALLS"
echo "Sorry, user nobody may not run sudo on this host." >&2
exit 1
"""

SU_LINE = ("  su - -c 'apt-get update && apt-get install -y --no-install-recommends "
           "libsodium-dev python3-dbusmock'\n")


def expected_without_sudo(user):
    return (
        "bootstrap: these Debian packages are missing: libsodium-dev python3-dbusmock\n"
        f"bootstrap: installing them needs root, and {user} is not root and sudo is not installed.\n"
        "bootstrap: either install them as root (su - asks for root's password), then run this again:\n"
        + SU_LINE
        + f"bootstrap: or let {user} use sudo: as root, apt-get install sudo && usermod -aG sudo {user},\n"
        "bootstrap: then log in again and run this again.\n")


def expected_refused(user):
    return (
        f"bootstrap: installing 2 Debian packages needs root: asking sudo (it may ask for {user}'s password)\n"
        "Sorry, user nobody may not run sudo on this host.\n"
        "bootstrap: sudo refused, so these Debian packages could not be installed: "
        "libsodium-dev python3-dbusmock\n"
        "bootstrap: either install them as root (su - asks for root's password), then run this again:\n"
        + SU_LINE
        + f"bootstrap: or let {user} use sudo: as root, usermod -aG sudo {user}, then log in again and run this again.\n")


def expected_installed(user):
    return (
        f"bootstrap: installing 2 Debian packages needs root: asking sudo (it may ask for {user}'s password)\n"
        "bootstrap: installing libsodium-dev python3-dbusmock\n")


# sudo: the stand-in on PATH (None: no sudo at all).
CASES = {
    "no sudo": {"sudo": None, "missing": "libsodium-dev python3-dbusmock", "status": 1,
                "stderr": expected_without_sudo, "calls": []},
    "sudo refuses": {"sudo": SUDO_REFUSES, "missing": "libsodium-dev python3-dbusmock", "status": 1,
                     "stderr": expected_refused, "calls": ["sudo -v"]},
    "sudo allows": {"sudo": SUDO_ALLOWS, "missing": "libsodium-dev python3-dbusmock", "status": 0,
                    "stderr": expected_installed,
                    "calls": ["sudo -v", "sudo apt-get update -q", "apt-get update -q",
                              "sudo apt-get install -y -q --no-install-recommends libsodium-dev python3-dbusmock",
                              "apt-get install -y -q --no-install-recommends libsodium-dev python3-dbusmock"]},
    "nothing missing, no sudo": {"sudo": None, "missing": "", "status": 0,
                                 "stderr": lambda user: "", "calls": []},
}


def install(folder, name, text):
    path = folder / name
    path.write_text(text)
    path.chmod(0o755)


@pytest.fixture
def folder():
    """A folder that nobody can reach too (pytest's own is root's alone)."""
    with tempfile.TemporaryDirectory(prefix="vesk-bootstrap-") as made:
        os.chmod(made, 0o755)
        yield Path(made)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_bootstrap_as_a_user_who_is_not_root(folder, case):
    tools = folder / "bin"
    tools.mkdir()
    for tool in ["bash", "env", "grep", "id", "cat"]:
        (tools / tool).symlink_to(shutil.which(tool))
    install(tools, "dpkg-query", DPKG_QUERY)
    install(tools, "apt-get", APT_GET)
    if case["sudo"]:
        install(tools, "sudo", case["sudo"])
    calls = folder / "calls"
    calls.write_text("")
    calls.chmod(0o666)
    as_user = []
    if os.geteuid() == 0:
        as_user = [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    done = subprocess.run([*as_user, str(tools / "bash"), str(BOOTSTRAP), "demo"], capture_output=True,
                          text=True, timeout=30,
                          env={"PATH": str(tools), "MISSING": case["missing"], "CALLS": str(calls)})
    user = "nobody" if as_user else subprocess.run(["id", "-un"], capture_output=True,
                                                   text=True).stdout.strip()
    assert (done.returncode, done.stderr) == (case["status"], case["stderr"](user))
    assert calls.read_text().splitlines() == case["calls"]
