"""VeskBluetooth run by a host that misuses its standard streams: an output
pipe full to capacity that nobody reads, a full device, closed descriptors, a
non-blocking input. The run's own limits must hold whatever the host does (the
binary comes from $VESK_BLUETOOTH)."""

import json
import os
import socket
import subprocess
import time

import pytest

from bluez_fixture import LIMIT, Bluetoothd, PrivateBus, stop, wait_until
from enrollment_wire import INFO_UUID

BINARY = os.environ["VESK_BLUETOOTH"]
LINK = "veskremote://setup?token=abc"
# The end of a run waits 1 s for its output and 0.5 s for the bus; the rest is
# room for a loaded machine and the sanitizers. A run held by its output
# never ends at all.
ENDING_LIMIT = 6.0
NO_BUS = "unix:path=/nonexistent/vesk-test-bus"


def request(mode=None):
    members = {"name": "Test Mac", "link": LINK}
    if mode is not None:
        members["mode"] = mode
    return (json.dumps(members) + "\n").encode()


class FullPipe:
    """A pipe filled to capacity whose read end the test holds and never
    reads while the helper runs; its write end is blocking, as hosts hand
    it over."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.write_end, False)
        self.filled = 0
        for chunk in (b"x" * 65536, b"x"):  # single bytes top up a last page
            while True:
                try:
                    self.filled += os.write(self.write_end, chunk)
                except BlockingIOError:
                    break
        os.set_blocking(self.write_end, True)

    def rest(self):
        """Everything past the filler, once the helper has ended."""
        os.close(self.write_end)
        data = b""
        while chunk := os.read(self.read_end, 65536):
            data += chunk
        os.close(self.read_end)
        assert data[:self.filled] == b"x" * self.filled
        return data[self.filled:]


class Run:
    """One VeskBluetooth process with standard output as the test says:
    "full pipe", "/dev/full", "closed" (closed before exec) or "pipe"."""

    def __init__(self, output, *arguments, bus=NO_BUS, stdin=subprocess.PIPE, close_stderr=False):
        self.pipe = FullPipe() if output == "full pipe" else None
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus)
        closing = (" >&-" if output == "closed" else "") + (" 2>&-" if close_stderr else "")
        command = ["/bin/sh", "-c", 'exec "$@"' + closing, "sh", BINARY, *arguments]
        device = open("/dev/full", "wb") if output == "/dev/full" else None
        stdout = {"full pipe": self.pipe and self.pipe.write_end, "/dev/full": device,
                  "closed": None, "pipe": subprocess.PIPE}[output]
        self.process = subprocess.Popen(
            command, env=environment, stdin=stdin, stdout=stdout,
            stderr=subprocess.DEVNULL if close_stderr else subprocess.PIPE)
        if device:
            device.close()

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def ends_within(self, limit):
        """Waits for the end; True when it came within `limit` seconds."""
        try:
            self.process.wait(timeout=limit)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        stop(self.process)
        for stream in (self.process.stdin, self.process.stderr):
            if stream:
                stream.close()


@pytest.fixture
def runs():
    started = []
    yield lambda *args, **kwargs: started.append(Run(*args, **kwargs)) or started[-1]
    for run in started:
        run.close()


@pytest.fixture
def bluetoothd():
    bus = PrivateBus()
    daemon = Bluetoothd(bus)
    yield daemon
    daemon.close()
    bus.close()


def wait_for_advertisement(bluetoothd):
    # "ready" is written when bluetoothd has taken the advertisement.
    wait_until(lambda: bluetoothd.state()["advertisements"], "the advertisement")


@pytest.mark.parametrize("ending", ["cancel on stdin", "Bluetooth switched off"])
@pytest.mark.parametrize("output", ["full pipe", "/dev/full", "closed"])
def test_a_registration_is_served_and_ends_whatever_stdout_does(runs, bluetoothd, output, ending):
    run = runs(output, bus=bluetoothd.bus.address)
    run.send(request())
    wait_for_advertisement(bluetoothd)
    # The loop serves the phone while "ready" waits for a host that does not read.
    assert bluetoothd.read(INFO_UUID) == {"ok": True, "value": b"Test Mac"}
    if ending == "cancel on stdin":
        run.process.stdin.close()
    else:
        bluetoothd.set_powered(False)
    assert run.ends_within(ENDING_LIMIT), "held past the end of the run"
    assert run.process.returncode == 0
    assert run.process.stderr.read() == b""
    if run.pipe:
        # Nobody read, so nothing got past the filler: no line in pieces.
        assert run.pipe.rest() == b""


@pytest.mark.parametrize("arguments, stdin", [
    ([], b"not a request\n"),
    ([], request("airdrop")),
    (["status"], b""),
    (["authorize"], b""),
], ids=["invalid request", "airdrop unavailable", "status", "authorize"])
def test_a_run_that_ends_by_itself_is_not_held_by_a_full_stdout(runs, arguments, stdin):
    run = runs("full pipe", *arguments)
    run.send(stdin)  # stdin stays open: a cancel must not be what ends the run
    assert run.ends_within(LIMIT), "held by its output"
    assert run.process.returncode == 0
    assert run.pipe.rest() == b""


@pytest.mark.parametrize("kind", ["pipe", "socket pair"])
def test_a_request_and_a_cancel_written_late_on_a_non_blocking_stdin(runs, bluetoothd, kind):
    if kind == "pipe":
        theirs, ours = os.pipe()
    else:
        theirs, ours = (s.detach() for s in socket.socketpair())
    os.set_blocking(theirs, False)
    try:
        run = runs("pipe", bus=bluetoothd.bus.address, stdin=theirs)
    finally:
        os.close(theirs)
    try:
        time.sleep(0.5)
        os.write(ours, request())
        ready = json.loads(run.process.stdout.readline())
        assert ready["event"] == "ready"
        time.sleep(0.5)
        os.write(ours, b"cancel\n")
        assert run.ends_within(LIMIT)
    finally:
        os.close(ours)
    assert run.process.stdout.read() == b""
    assert run.process.returncode == 0


def test_closed_stdout_and_stderr_are_reserved_for_nothing_else(runs, bluetoothd):
    run = runs("closed", bus=bluetoothd.bus.address, close_stderr=True)
    run.send(request())
    wait_for_advertisement(bluetoothd)
    # Held by /dev/null, so neither GLib's descriptors nor the bus socket took them.
    for descriptor in (1, 2):
        assert os.readlink(f"/proc/{run.process.pid}/fd/{descriptor}") == "/dev/null"
    assert bluetoothd.read(INFO_UUID) == {"ok": True, "value": b"Test Mac"}
    run.process.stdin.close()
    assert run.ends_within(ENDING_LIMIT)
    assert run.process.returncode == 0


def test_a_closed_stdin_is_no_request():
    done = subprocess.run(["/bin/sh", "-c", 'exec "$@" <&-', "sh", BINARY], capture_output=True,
                          timeout=LIMIT, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS))
    assert (done.returncode, done.stderr) == (0, b"")
    assert json.loads(done.stdout) == {
        "event": "error", "message": "Invalid Bluetooth registration configuration."}
