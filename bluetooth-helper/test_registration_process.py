"""The real VeskBluetooth binary, end to end, without a usable system bus.

The binary comes from VESK_BLUETOOTH. Every run has a timeout, every output
line must be one compact JSON object, and the exit status is always 0.
"""
import json
import os
import subprocess
import time

import pytest

BINARY = os.environ["VESK_BLUETOOTH"]
TIMEOUT = 10

INVALID = {"event": "error", "message": "Invalid Bluetooth registration configuration."}
CANNOT_START = {"event": "error", "message": "Could not start Bluetooth registration."}
UNAVAILABLE = {"event": "error", "message": "Bluetooth registration is unavailable on this Mac."}
NO_AIRDROP = {
    "event": "error",
    "message": "AirDrop cannot send this connection link. Use the QR button to connect.",
}
EXPIRED_AIRDROP = {"event": "expired", "message": "Sending stopped. Tap Send Again to try again."}

LINK = "veskremote://setup?token=abc"


def environment():
    env = dict(os.environ)
    # No system bus: the tests must not depend on the machine's Bluetooth.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/vesk-test-bus"
    return env


def event_lines(stdout: bytes):
    assert stdout == b"" or stdout.endswith(b"\n"), stdout
    events = []
    for raw in stdout.split(b"\n")[:-1]:
        text = raw.decode("utf-8")
        value = json.loads(text)
        assert isinstance(value, dict)
        assert set(value) <= {"event", "message", "code"}, text
        # Compact, and non-ASCII written as UTF-8 rather than escaped.
        assert text == json.dumps(value, ensure_ascii=False, separators=(",", ":")), text
        events.append(value)
    return events


def run_closed(stdin: bytes, *args):
    """Writes all of stdin and closes it at once."""
    done = subprocess.run([BINARY, *args], input=stdin, capture_output=True, timeout=TIMEOUT,
                          env=environment())
    assert done.returncode == 0
    assert done.stderr == b""
    return event_lines(done.stdout)


def run_open(stdin: bytes, *args):
    """Writes stdin and keeps it open until the helper ends by itself."""
    process = subprocess.Popen([BINARY, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment())
    try:
        try:
            process.stdin.write(stdin)
            process.stdin.flush()
        except BrokenPipeError:
            pass  # the helper stopped reading, as it may
        # Not communicate(): that would close stdin, which cancels the run.
        process.wait(timeout=TIMEOUT)
        out, err = process.stdout.read(), process.stderr.read()
    finally:
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0
    assert err == b""
    return event_lines(out)


def request(**members):
    return (json.dumps(members) + "\n").encode()


@pytest.mark.parametrize(
    "stdin",
    [
        pytest.param(b"", id="empty input"),
        pytest.param(b"\n", id="empty line"),
        pytest.param(b'{\n  "name": "Mac",\n  "link": "' + LINK.encode() + b'"\n}\n',
                     id="pretty-printed"),
        pytest.param(request(name=None, link=LINK), id="null name"),
        pytest.param(request(name=5, link=LINK), id="name number"),
        pytest.param(request(name="Mac", link=[LINK]), id="link array"),
        pytest.param(request(name="Mac", link=LINK, mode=1), id="mode number"),
        pytest.param(request(name="Mac"), id="no link"),
        pytest.param(request(name="Mac", link="veskremote://setup"), id="no question mark"),
        pytest.param(request(name="Mac", link="VESKREMOTE://setup?a"), id="capitalised scheme"),
        pytest.param(request(name="Mac", link="https://setup?a"), id="other scheme"),
        pytest.param(b'["Mac"]\n', id="array"),
        pytest.param(b'{"name":"\xff","link":"' + LINK.encode() + b'"}\n', id="invalid UTF-8"),
    ],
)
def test_invalid_request_gives_one_error_line(stdin):
    assert run_closed(stdin) == [INVALID]


def test_request_line_over_the_limit_is_invalid():
    head = b'{"name":"","link":"' + LINK.encode()
    line = head + b"a" * (32769 - len(head) - 2) + b'"}'
    assert len(line) == 32769
    assert run_closed(line + b"\n") == [INVALID]


def test_endless_request_line_is_refused_without_waiting_for_its_end():
    started = time.monotonic()
    assert run_open(b"{" + b" " * 40000) == [INVALID]
    assert time.monotonic() - started < TIMEOUT


def test_link_too_long_for_a_session_cannot_start():
    link = LINK + "x" * (16385 - len(LINK))
    assert run_closed(request(name="Mac", link=link)) == [CANNOT_START]


def test_airdrop_refusing_the_link_cannot_start():
    assert run_closed(request(name="Mac", link=LINK + "%zz", mode="airdrop")) == [CANNOT_START]


@pytest.mark.parametrize("mode", [None, "AirDrop", "ble"], ids=["null", "AirDrop", "other"])
def test_peripheral_road_reports_bluetooth_unavailable(mode):
    assert run_open(request(name="Studio Mac", link=LINK, mode=mode)) == [UNAVAILABLE]


def test_peripheral_road_without_mode_member():
    assert run_open(request(name="", link=LINK)) == [UNAVAILABLE]


def test_airdrop_road_reports_no_airdrop():
    assert run_open(request(name="Mac", link=LINK, mode="airdrop")) == [NO_AIRDROP]


@pytest.mark.parametrize("cancel", [b"cancel\n", b""], ids=["second line", "end of input"])
@pytest.mark.parametrize("mode", [None, "airdrop"], ids=["peripheral", "airdrop"])
def test_cancel_already_written_decides_the_run(cancel, mode):
    # The whole input is in the pipe and closed before the helper starts, so
    # the cancel is there before the road's first step: the peripheral ends
    # without a line, the AirDrop sender with "expired", never with their own
    # end on a machine without Bluetooth or AirDrop.
    read, write = os.pipe()
    os.write(write, request(name="Mac", link=LINK, mode=mode) + cancel)
    os.close(write)
    try:
        done = subprocess.run([BINARY], stdin=read, capture_output=True, timeout=TIMEOUT,
                              env=environment())
    finally:
        os.close(read)
    assert done.returncode == 0
    assert done.stderr == b""
    assert event_lines(done.stdout) == ([EXPIRED_AIRDROP] if mode == "airdrop" else [])


@pytest.mark.parametrize("mode", [None, "airdrop"], ids=["peripheral", "airdrop"])
def test_closed_standard_output_does_not_crash_or_hang(mode):
    # Standard input stays open, so the run ends by itself, on a failed write.
    process = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment())
    process.stdout.close()
    try:
        process.stdin.write(request(name="Mac", link=LINK, mode=mode))
        process.stdin.flush()
        process.wait(timeout=TIMEOUT)
        err = process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()
    assert process.returncode == 0
    assert err == b""


@pytest.mark.parametrize("args", [["status"], ["status", "extra"], ["authorize", "x", "y"]])
def test_permission_modes_print_one_word(args):
    done = subprocess.run([BINARY, *args], input=b"", capture_output=True, timeout=200,
                          env=environment())
    assert done.returncode == 0
    assert done.stdout.decode() in ("authorized\n", "denied\n", "not-determined\n")


def test_capitalised_mode_word_reads_a_request():
    assert run_closed(b"", "Status") == [INVALID]
