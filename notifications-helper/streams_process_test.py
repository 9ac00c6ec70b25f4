"""VeskNotifications run by a host that misuses its standard streams (an output
nobody can read, a non-blocking input, closed descriptors), and activation
bounds, against a private session bus with a mock notification server."""

import os
import socket
import subprocess
import time

import pytest

from process_test import (BINARY, NotificationServer, PYTHON, RUN_TIMEOUT, SessionBus, payload,
                          wait_for)
from stalled_terminal import StalledTerminal

UNWRITTEN = b"Notification failed: Could not write the status word\n"
# Each of the two output writes gives up after 5 s (6 s where a terminal has
# begun taking it); the rest is room for a loaded machine. A run held by its
# output never ends at all.
OUTPUT_LIMIT = 25
# The same for a run that writes only its error line.
ERROR_LINE_LIMIT = 15


@pytest.fixture
def bus():
    session = SessionBus()
    yield session
    session.close()


def full_pipe():
    """A pipe filled to capacity, blocking as hosts hand it over; the test
    keeps the read end and never reads it."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for chunk in (b"x" * 65536, b"x"):  # single bytes top up a last page
        while True:
            try:
                os.write(write_end, chunk)
            except BlockingIOError:
                break
    os.set_blocking(write_end, True)
    return read_end, write_end


def descriptor_target(pid, descriptor):
    """What a process's descriptor refers to; None while it is closed."""
    try:
        return os.readlink(f"/proc/{pid}/fd/{descriptor}")
    except FileNotFoundError:
        return None


def run_with(env, arguments, stdin=b"", stdout=None, stderr=subprocess.PIPE, closing=""):
    """Runs the helper with the streams given; `closing` is shell redirections
    such as ">&-" applied right before exec. Returns status, stderr, seconds."""
    command = ["/bin/sh", "-c", 'exec "$@" ' + closing, "sh", BINARY, *arguments]
    started = time.monotonic()
    done = subprocess.run(command, input=stdin, stdout=stdout, stderr=stderr, env=env,
                          timeout=RUN_TIMEOUT)
    return done.returncode, done.stderr, time.monotonic() - started


@pytest.mark.parametrize("stdout", ["/dev/full", "closed", "reader gone", "full pipe",
                                    "full terminal"])
def test_a_status_word_nobody_can_read_fails_the_run(bus, stdout):
    bus.start_server()
    held = []
    if stdout == "full terminal":
        terminal = StalledTerminal()
        target = terminal.terminal
        held.append(terminal)
    elif stdout == "/dev/full":
        target = open("/dev/full", "wb")
        held.append(target)
    elif stdout == "reader gone":
        read_end, target = os.pipe()
        os.close(read_end)
        held.append(target)
    elif stdout == "full pipe":
        read_end, target = full_pipe()
        held += [read_end, target]
    else:
        target = None
    try:
        status, err, seconds = run_with(bus.env(), [], stdout=target,
                                        closing=">&-" if stdout == "closed" else "")
    finally:
        for item in held:
            item.close() if hasattr(item, "close") else os.close(item)
    assert (status, err) == (1, UNWRITTEN)
    assert seconds < OUTPUT_LIMIT


@pytest.mark.parametrize("little_room", [False, True],
                         ids=["full terminal", "terminal with less room than the line"])
def test_a_long_error_line_on_a_terminal_nobody_reads_holds_the_run_only_for_its_bound(
        bus, little_room):
    server = bus.start_server()
    # Longer than any room a terminal has; each character tells its place.
    message = "".join(chr(ord("a") + i % 26) for i in range(64 * 1024))
    server.fail_notify_after(0, message)
    terminal = StalledTerminal(little_room)
    try:
        status, _, seconds = run_with(bus.env(), ["deliver"],
                                      stdin=payload({"id": "a", "title": "T"}),
                                      stdout=subprocess.DEVNULL, stderr=terminal.terminal)
        got = terminal.received()
    finally:
        terminal.close()
    assert status == 1
    assert seconds < ERROR_LINE_LIMIT
    # A terminal takes what it has room for: what it shows is the start of the line, without
    # the line break that would make it a line.
    line = f"Notification failed: {message}\n".encode()
    assert len(got) < len(line) and line.startswith(got)
    assert [n["summary"] for n in server.notifications()] == ["T"]


def test_notifications_posted_before_an_unwritable_word_stay_posted(bus):
    server = bus.start_server()
    with open("/dev/full", "wb") as full:
        status, err, _ = run_with(bus.env(), ["deliver"], stdin=payload({"id": "a", "title": "T"}),
                                  stdout=full)
    assert (status, err) == (1, UNWRITTEN)
    assert [n["summary"] for n in server.notifications()] == ["T"]


def test_full_stdout_and_stderr_hold_the_run_only_for_their_bounds(bus):
    bus.start_server()
    out_read, out_write = full_pipe()
    err_read, err_write = full_pipe()
    try:
        status, _, seconds = run_with(bus.env(), [], stdout=out_write, stderr=err_write)
    finally:
        for fd in (out_read, out_write, err_read, err_write):
            os.close(fd)
    assert status == 1
    assert seconds < OUTPUT_LIMIT


@pytest.mark.parametrize("kind", ["pipe", "socket pair"])
def test_a_payload_written_late_on_a_non_blocking_stdin_is_read(bus, kind):
    server = bus.start_server()
    if kind == "pipe":
        theirs, ours = os.pipe()
    else:
        theirs, ours = (s.detach() for s in socket.socketpair())
    os.set_blocking(theirs, False)
    try:
        process = subprocess.Popen([BINARY, "deliver"], stdin=theirs, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=bus.env())
    finally:
        os.close(theirs)
    try:
        time.sleep(0.5)
        os.write(ours, payload({"id": "a", "title": "Late"}))
    finally:
        os.close(ours)
    out, err = process.communicate(timeout=RUN_TIMEOUT)
    assert (process.returncode, out, err) == (0, b"delivered\n", b"")
    assert [n["summary"] for n in server.notifications()] == ["Late"]


def test_closed_stdout_and_stderr_are_held_by_dev_null_until_the_end(bus):
    server = bus.start_server()
    process = subprocess.Popen(["/bin/sh", "-c", 'exec "$@" >&- 2>&-', "sh", BINARY, "deliver"],
                               stdin=subprocess.PIPE, env=bus.env())
    try:
        # Waiting for the payload, so the program has set up what it opens
        # before reading: neither its main context nor the bus took 1 or 2.
        for descriptor in (1, 2):
            wait_for(lambda: descriptor_target(process.pid, descriptor) == "/dev/null",
                     f"descriptor {descriptor} on /dev/null")
        process.stdin.write(payload({"id": "a", "title": "T"}))
        process.stdin.close()
        # Posted, but the word has nowhere to go.
        assert process.wait(timeout=RUN_TIMEOUT) == 1
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert [n["summary"] for n in server.notifications()] == ["T"]


def test_a_closed_stdin_cannot_be_read(bus):
    server = bus.start_server()
    status, err, _ = run_with(bus.env(), ["deliver"], stdin=None, stdout=subprocess.PIPE,
                              closing="<&-")
    assert (status, err) == (1, b"Notification failed: Could not read the notification payload\n")
    assert server.notifications() == []


def test_all_standard_descriptors_closed_is_a_failure_not_a_crash(bus):
    bus.start_server()
    status, _, _ = run_with(bus.env(), [], stdin=None, stderr=None, closing="<&- >&- 2>&-")
    assert status == 1


@pytest.mark.parametrize("start, expected", [
    # Longer than a quick start, well within the activation bound.
    (f'/bin/sh -c "sleep 4; exec {PYTHON} -m dbusmock --template notification_daemon"',
     "authorized\n"),
    # Never takes the name: the answer comes at the bound, not at the bus's.
    ("/bin/sleep 14", "not-authorized\n"),
], ids=["slow to start", "never starts"])
def test_activation_waits_for_a_slow_server_within_its_bound(start, expected):
    session = SessionBus(activatable=True, start_command=start)
    try:
        started = time.monotonic()
        done = subprocess.run([BINARY], capture_output=True, env=session.env(),
                              timeout=RUN_TIMEOUT)
        seconds = time.monotonic() - started
        assert (done.returncode, done.stdout, done.stderr) == (0, expected.encode(), b"")
        # 12 s for the activation, plus room for a loaded machine.
        assert seconds < 20
        if expected == "authorized\n":
            assert session.has_server()
            assert NotificationServer(session.connection).notifications() == []
    finally:
        session.close()
