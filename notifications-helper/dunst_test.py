"""VeskNotifications against the real dunst, a freedesktop server without
GNOME's application interface, on a private session bus and an Xvfb display."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from child_processes import stop

BINARY = os.environ["VESK_NOTIFICATIONS"]
START_TIMEOUT = 20

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@pytest.fixture
def dunst():
    for program in ("dunst", "dunstctl", "Xvfb", "dbus-daemon"):
        if not shutil.which(program):
            pytest.skip(f"{program} is not installed (scripts/bootstrap installs it)")
    directory = Path(tempfile.mkdtemp(prefix="vn-du-"))
    processes = []
    try:
        (directory / "bus.conf").write_text(BUS_CONFIG.format(socket=directory / "socket"))
        processes.append(subprocess.Popen(
            ["dbus-daemon", f"--config-file={directory / 'bus.conf'}", "--nofork", "--nopidfile"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        read_end, write_end = os.pipe()
        processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-nolisten", "unix"],
            pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as displays:
            display = displays.readline().strip()
        assert display, "Xvfb gave no display"
        env = {"PATH": "/usr/bin:/bin", "HOME": str(directory), "LANG": "C.UTF-8",
               "XDG_CONFIG_HOME": str(directory), "XDG_RUNTIME_DIR": str(directory),
               "DISPLAY": f":{display}",
               "DBUS_SESSION_BUS_ADDRESS": f"unix:path={directory / 'socket'}"}
        processes.append(subprocess.Popen(["dunst", "-config", "/dev/null"], env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + START_TIMEOUT
        while subprocess.run(["dunstctl", "is-paused"], env=env, capture_output=True,
                             timeout=10).returncode != 0:
            assert time.monotonic() < deadline, "dunst did not come up"
            time.sleep(0.05)
        yield env
    finally:
        for process in reversed(processes):
            stop(process)
        shutil.rmtree(directory, ignore_errors=True)


def history(env):
    """(summary, body) of every notification dunst holds, oldest first."""
    subprocess.run(["dunstctl", "close-all"], env=env, check=True, timeout=10)
    output = subprocess.run(["dunstctl", "history"], env=env, check=True, capture_output=True,
                            text=True, timeout=10).stdout
    entries = json.loads(output)["data"][0]
    return sorted(((e["summary"]["data"], e["body"]["data"]) for e in entries),
                  key=lambda entry: entry[0])


def test_dunst_shows_the_texts_as_sent(dunst):
    conjunct = "\u0915\u094d\u0937"
    elements = [
        {"id": "build", "title": "Build <b>started</b>", "body": "a < b & c"},
        {"id": "tests", "title": "Tests", "body": conjunct * 2100},
        {"id": "build", "title": "Build finished", "body": "&amp; as written"},
    ]
    result = subprocess.run([BINARY, "deliver"], env=dunst, capture_output=True, timeout=60,
                            input=json.dumps(elements, ensure_ascii=False).encode())
    assert (result.returncode, result.stdout, result.stderr) == (0, b"delivered\n", b"")
    assert history(dunst) == [
        ("Build finished", "&amp; as written"),
        ("Tests", conjunct * 2048),
    ]
