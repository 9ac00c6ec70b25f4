"""The shipped vesk-fan-helper as a process: one line on standard output,
nothing on standard error, and the exit status."""

import fcntl
import os
import shutil
import subprocess
import time

import pytest

from stalled_terminal import StalledTerminal

HELPER = os.environ["VESK_FAN_HELPER"]
USAGE = b"usage: privileged-helper fan <-1|0|1|2|3> <auto|500-20000>\n"
NOT_ROOT = b"fan helper requires root; no writes performed\n"
# What a valid request as root answers on this machine, which has no Mac SMC
# driver under /sys.
ROOT_VALID_REQUEST = (
    b"stage=open key=AppleSMC sysfs=/sys looked-for=devices/platform/applesmc.768/fan*_input,"
    b"bus/acpi/devices/APP0001:00/fan*_input,class/hwmon/hwmon*/fan*_input "
    b"hwmon-names=applesmc,macsmc_hwmon; no writes performed\n", 3)
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")
can_drop_root = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("setpriv") is None, reason="needs root and setpriv")


# Known to every copy of these tests, whatever tree or checkout it runs from.
TURN = "/tmp/vesk-fan-helper-process-tests.turn"


@pytest.fixture
def machine_lock_to_ourselves():
    """The machine's one lock file is shared with every other copy of these tests (other build
    trees and checkouts run at the same time): take turns, so none of them sees the others' runs
    as busy."""
    turn = os.open(TURN, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(turn, fcntl.LOCK_EX)
        yield
    finally:
        os.close(turn)


def run(*arguments, prefix=(), **options):
    return subprocess.run([*prefix, HELPER, *arguments], capture_output=True, timeout=60,
                          env={}, **options)


@pytest.mark.parametrize("arguments", [
    [],
    ["privileged-helper"],
    ["privileged-helper", "fan", "0"],
    ["privileged-helper", "fan", "0", "auto", "extra"],
    ["privileged-helper", "fan", "4", "auto"],
    ["privileged-helper", "fan", "0", "0500"],
    [b"privileged-helper", b"fan", b"0", b"\xff"],
], ids=["nothing", "command alone", "target missing", "fifth argument", "index 4",
        "leading zero", "not UTF-8"])
def test_invalid_command_line_prints_usage(arguments):
    result = run(*arguments)
    assert (result.stdout, result.stderr, result.returncode) == (USAGE, b"", 2)


@can_drop_root
def test_without_root_a_valid_request_is_refused():
    result = run("privileged-helper", "fan", "0", "2400", prefix=NOBODY)
    assert (result.stdout, result.stderr, result.returncode) == (NOT_ROOT, b"", 3)


@can_drop_root
def test_without_root_a_bad_command_line_still_gets_usage():
    result = run("privileged-helper", "fan", "0", prefix=NOBODY)
    assert (result.stdout, result.stderr, result.returncode) == (USAGE, b"", 2)


@as_root
def test_valid_request_as_root(machine_lock_to_ourselves):
    result = run("privileged-helper", "fan", "-1", "auto")
    assert (result.stdout, result.returncode) == ROOT_VALID_REQUEST
    assert result.stderr == b""


# What a valid request ends with here, root or not: no root, or no SMC on this machine.
VALID_REQUEST_STATUS = 3


@pytest.mark.parametrize("stdout", ["closed", "full"])
def test_broken_standard_output_changes_only_the_line(stdout, machine_lock_to_ourselves):
    if stdout == "full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    outcomes = []
    for arguments, status in ((["fan", "9", "auto"], 2), (["fan", "0", "2400"], 3)):
        with open("/dev/full", "wb") if stdout == "full" else open(os.devnull, "wb") as sink:
            result = subprocess.run(
                [HELPER, "privileged-helper", *arguments],
                stdout=sink.fileno() if stdout == "full" else None, stderr=subprocess.PIPE,
                env={}, timeout=60,
                preexec_fn=(lambda: os.close(1)) if stdout == "closed" else None)
        outcomes.append(((result.stderr, result.returncode), (b"", status)))
    assert [got for got, _ in outcomes] == [wanted for _, wanted in outcomes]


# A change never takes much more than 12 s, and the line waits at most 1 s more; the rest is
# room for a loaded machine. Only a helper that waits on its host without bound misses it.
RUN_BOUND = 12 + 1 + 10


def test_a_full_output_pipe_nobody_reads_does_not_hold_the_helper(machine_lock_to_ourselves):
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filled = 0
    try:
        while True:
            filled += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    try:
        helper = subprocess.Popen([HELPER, "privileged-helper", "fan", "0", "2400"],
                                  stdout=write_end, stderr=subprocess.PIPE, env={})
        os.close(write_end)
        err = helper.communicate(timeout=RUN_BOUND)[1]
        assert (err, helper.returncode) == (b"", VALID_REQUEST_STATUS)
        if os.geteuid() == 0:
            # The lock is free: the next request is not told another change is running.
            result = run("privileged-helper", "fan", "0", "2400")
            assert (result.stdout, result.returncode) == ROOT_VALID_REQUEST
    finally:
        os.set_blocking(read_end, False)
        with os.fdopen(read_end, "rb") as pipe:
            assert pipe.read() == b"x" * filled


# A line that is not taken is given up after 1 s; the rest is room for a loaded machine.
LINE_BOUND = 1 + 5


@pytest.mark.parametrize("little_room", [False, True],
                         ids=["full terminal", "terminal with room for a line"])
def test_a_terminal_that_stopped_reading_holds_the_helper_only_for_its_line_bound(
        little_room, machine_lock_to_ourselves):
    valid_line = ROOT_VALID_REQUEST[0] if os.geteuid() == 0 else NOT_ROOT
    for arguments, line, status in ((["fan", "9", "auto"], USAGE, 2),
                                    (["fan", "0", "2400"], valid_line, VALID_REQUEST_STATUS)):
        terminal = StalledTerminal(little_room)
        try:
            started = time.monotonic()
            result = subprocess.run([HELPER, "privileged-helper", *arguments],
                                    stdout=terminal.terminal, stderr=subprocess.PIPE, env={},
                                    timeout=60)
            seconds = time.monotonic() - started
            got = terminal.received()
        finally:
            terminal.close()
        assert (result.stderr, result.returncode) == (b"", status), arguments
        assert seconds < LINE_BOUND, arguments
        # Whole, as a terminal shows a line, where it fits; not at all where nothing does.
        assert got == (line.replace(b"\n", b"\r\n") if little_room else b""), arguments


@as_root
def test_closed_standard_output_never_reaches_the_lock_file(machine_lock_to_ourselves):
    # With descriptor 1 closed, the lock file would be opened as descriptor 1.
    lock = "/run/io.vesk.fan.lock"
    result = subprocess.run(
        [HELPER, "privileged-helper", "fan", "0", "2400"], stderr=subprocess.PIPE, env={},
        timeout=60, preexec_fn=lambda: os.close(1))
    assert (result.stderr, result.returncode) == (b"", ROOT_VALID_REQUEST[1])
    assert os.stat(lock).st_size == 0


@as_root
def test_second_change_while_the_lock_is_held_is_busy(machine_lock_to_ourselves):
    lock = "/run/io.vesk.fan.lock"
    descriptor = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        result = run("privileged-helper", "fan", "0", "2400")
    finally:
        os.close(descriptor)
    assert (result.stdout, result.stderr, result.returncode) == (
        b"fan_busy: another fan change is in progress; refresh before trying again\n", b"", 75)
