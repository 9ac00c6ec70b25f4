"""The installed polkit action under the real pkexec and polkitd: a user whom a
rule allows gets the fan helper's own line and status, run as root; a user
without a rule gets pkexec's 127 and the helper never runs. Needs root, a mount
namespace, pkexec and polkitd; skips with the reason otherwise."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import mount_namespace

BUILD = os.environ["VESK_BUILD_DIR"]
CMAKE = os.environ["VESK_CMAKE"]
SANDBOX = Path(__file__).with_name("polkit_sandbox.py")
POLKITD = "/usr/lib/polkit-1/polkitd"

USAGE = "usage: privileged-helper fan <-1|0|1|2|3> <auto|500-20000>\n"
NOT_ROOT = "fan helper requires root; no writes performed\n"
REQUEST = ["privileged-helper", "fan", "0", "2400"]

# In order: the refused user first, so the lock file shows whether it ran.
RUNS = {
    "refused": {"user": "daemon", "arguments": REQUEST},
    "allowed": {"user": "nobody", "arguments": REQUEST},
    "allowed, bad argument": {"user": "nobody", "arguments": ["privileged-helper", "fan", "5", "2400"]},
    "root without pkexec": {"user": None, "arguments": REQUEST},
}


def reason_to_skip():
    if os.geteuid() != 0:
        return "needs root (mount namespace, polkitd)"
    for tool in ["setpriv", "pkexec", "dbus-daemon", "dbus-send"]:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.access(POLKITD, os.X_OK):
        return f"{POLKITD} is not installed (package polkitd)"
    if not os.stat(shutil.which("pkexec")).st_mode & 0o4000:
        return "pkexec is not setuid"
    for user in ["nobody", "daemon"]:
        try:
            pwd.getpwnam(user)
        except KeyError:
            return f"no user {user}"
    return mount_namespace.problem()


@pytest.fixture(scope="module")
def results():
    reason = reason_to_skip()
    if reason:
        pytest.skip(reason)
    # pkexec refuses a program its unprivileged caller cannot reach: every folder above the
    # installed helper must be open to all (pytest's own temporary folders are not).
    with tempfile.TemporaryDirectory(prefix="vesk-polkit-") as work:
        os.chmod(work, 0o755)
        yield run_sandbox(Path(work))


def run_sandbox(work):
    prefix = work / "prefix"
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=120)
    sandbox = subprocess.run(
        [*mount_namespace.entry(), sys.executable, str(SANDBOX), str(prefix), str(work)],
        input=json.dumps(list(RUNS.values())), capture_output=True, text=True, timeout=240)
    if sandbox.returncode == 77:
        pytest.skip(f"polkit cannot start here: {sandbox.stderr.strip()}")
    assert sandbox.returncode == 0, sandbox.stderr
    return dict(zip(RUNS, json.loads(sandbox.stdout)))


def test_user_without_a_rule_is_refused_and_the_helper_never_runs(results):
    refused = results["refused"]
    assert (refused["status"], refused["stdout"]) == (127, "")
    assert "Not authorized" in refused["stderr"]
    # The helper creates its lock file before anything else it does as root.
    assert not refused["lock_after"]


def test_allowed_user_gets_the_helpers_answer_as_root(results):
    allowed, as_root = results["allowed"], results["root without pkexec"]
    assert allowed["lock_after"]
    # No fan driver is reachable in the sandbox: as root the helper stops before any write,
    # and through pkexec it answers exactly what it answers to root directly.
    assert allowed["stdout"] != NOT_ROOT
    assert allowed["stdout"].endswith("; no writes performed\n")
    assert (allowed["stdout"], allowed["stderr"], allowed["status"]) == \
        (as_root["stdout"], "", 3)
    assert as_root["status"] == 3


def test_allowed_user_with_a_bad_argument_gets_the_usage_line(results):
    bad = results["allowed, bad argument"]
    assert (bad["stdout"], bad["stderr"], bad["status"]) == (USAGE, "", 2)
