"""Private desktop sessions for the notification helper's tests against real
notification servers: a session bus of the session's own, an Xvfb display or
a headless sway, the servers on them, a recording of the bus, and ALSA's
default device turned into files, one per sound played.

A Session owns every process it starts and stops them all, in reverse order,
when it closes, whatever happened before; tests use it as a context manager.
Nothing here is shared between sessions, so each test starts from a server
that has seen nothing."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import dbus

from child_processes import stop

START_TIMEOUT = 30

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket}</listen>
  {services}
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""

# Every open of ALSA's default device writes a file of its own: the file
# plugin, told not to truncate, names the first open's file as given and each
# later one with a suffix .0001, .0002, ... So the files count the sounds
# played, by the helper and by any server of the session alike, and a sound
# played twice cannot hide in one file.
ASOUNDRC = """pcm.!default {{
  type file
  slave.pcm "null"
  file "{recording}"
  format "raw"
  truncate false
}}
"""


def require(*programs):
    """Skips the test, naming the first program that is not installed."""
    import pytest

    for program in programs:
        if not (shutil.which(program) or Path(program).is_file()):
            pytest.skip(f"{program} is not installed (scripts/bootstrap installs it)")


class Session:
    """A private desktop session in a temporary folder of its own."""

    def __init__(self, prefix="vn-"):
        # Kept short: unix socket paths must fit in about 100 bytes.
        self.directory = Path(tempfile.mkdtemp(prefix=prefix))
        self.processes = []
        self.home = self.directory / "home"
        self.home.mkdir()
        self.runtime = self.directory / "run"
        self.runtime.mkdir(mode=0o700)
        self.sounds = self.directory / "sounds"
        self.sounds.mkdir()
        (self.home / ".asoundrc").write_text(ASOUNDRC.format(recording=self.sounds / "played.raw"))
        self._write_sound_theme()
        self.env = {
            "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            # GSettings from a file of the session's own (the defaults), never dconf.
            "GSETTINGS_BACKEND": "keyfile",
            # Sounds go to ALSA's default device, even where a sound server runs.
            "CANBERRA_DRIVER": "alsa",
            # No accessibility bus here: GTK would complain of it on every start.
            "NO_AT_BRIDGE": "1",
        }
        self.bus = None
        self.monitor_path = None

    def _write_sound_theme(self):
        """The default sound theme, found in the session's data folder before
        the system's: a short WAV rather than its Ogg Vorbis, which libcanberra
        takes seconds to start under AddressSanitizer on a loaded machine."""
        theme = self.home / ".local/share/sounds/freedesktop"
        (theme / "stereo").mkdir(parents=True)
        (theme / "index.theme").write_text(
            "[Sound Theme]\nName=freedesktop\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n")
        with wave.open(str(theme / "stereo" / "message-new-instant.wav"), "wb") as sound:
            sound.setnchannels(1)
            sound.setsampwidth(2)
            sound.setframerate(8000)
            sound.writeframes(b"\0\0" * 1600)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        for _, process in reversed(self.processes):
            stop(process)
        self.processes.clear()
        shutil.rmtree(self.directory, ignore_errors=True)

    def start(self, name, command, env=None, **options):
        """Starts `command` with the session's environment (and `env` on top),
        its output in the log `name`."""
        with open(self.directory / f"{name}.log", "ab") as log:
            process = subprocess.Popen(command, env={**self.env, **(env or {})},
                                       stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, **options)
        self.processes.append((name, process))
        return process

    def log(self, name):
        path = self.directory / f"{name}.log"
        return path.read_text(errors="replace")[-4000:] if path.exists() else ""

    def logs(self):
        """Every log's end, for a failure's message."""
        return "\n".join(f"--- {name}:\n{self.log(name)}" for name, _ in self.processes)

    def wait_for(self, predicate, what, timeout=START_TIMEOUT, process=None):
        """Polls `predicate`; fails naming `what`, with the logs, after
        `timeout` s or as soon as `process` has exited."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if process is not None and process.poll() is not None:
                raise AssertionError(f"{what}: the process exited ({process.returncode})\n"
                                     f"{self.logs()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"gave up waiting for {what}\n{self.logs()}")
            time.sleep(0.05)

    # The session's pieces.

    def start_bus(self, kind="session", services=()):
        """A dbus-daemon of the session's own; the bus can start the D-Bus
        service files `services` (paths), and nothing else. Answers the
        address; a session bus becomes the session's bus."""
        service_dir = self.directory / f"{kind}-services"
        service_dir.mkdir()
        for service in services:
            shutil.copy(service, service_dir)
        socket = self.directory / f"{kind}.socket"
        config = self.directory / f"{kind}.conf"
        config.write_text(BUS_CONFIG.format(
            kind=kind, socket=socket, services=f"<servicedir>{service_dir}</servicedir>"))
        process = self.start(f"{kind}-bus", ["dbus-daemon", f"--config-file={config}", "--nofork",
                                              "--nopidfile"])
        address = f"unix:path={socket}"
        connections = []

        def connected():
            try:
                connections.append(dbus.bus.BusConnection(address))
                return True
            except dbus.exceptions.DBusException:
                return False

        self.wait_for(connected, f"the {kind} bus", process=process)
        if kind == "session":
            self.env["DBUS_SESSION_BUS_ADDRESS"] = address
            self.bus = connections[0]
        else:
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        return connections[0]

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                "-nolisten", "tcp", "-nolisten", "unix"], pass_fds=[write_end])
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as displays:
            display = displays.readline().strip()
        assert display, f"Xvfb gave no display\n{self.logs()}"
        self.env["DISPLAY"] = f":{display}"

    def start_sway(self):
        """A headless sway: no outputs but a virtual one, no input devices,
        software rendering, no Xwayland."""
        config = self.directory / "sway.conf"
        config.write_text("xwayland disable\n")
        command = ["sway", "--config", str(config)]
        if os.geteuid() == 0:
            # sway refuses to start as root (it could not drop root for good),
            # so it runs as an ordinary user of a user namespace of its own;
            # outside, its files belong to the caller as ever.
            command = ["unshare", "--user", "--map-user=1000", "--map-group=1000", *command]
        process = self.start("sway", command, env={
            "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman", "WLR_HEADLESS_OUTPUTS": "1"})
        self.wait_for(lambda: any(self.runtime.glob("wayland-*.lock")), "sway's Wayland socket",
                      process=process)
        socket = sorted(p for p in self.runtime.glob("wayland-*") if p.suffix != ".lock")[0]
        self.env["WAYLAND_DISPLAY"] = socket.name

    def start_server(self, name, command, env=None, **options):
        """Starts a notification server and waits until it owns the
        freedesktop name."""
        process = self.start(name, command, env, **options)
        self.wait_for(lambda: self.bus.name_has_owner(NOTIFICATIONS), f"{name} on the bus",
                      process=process)
        return process

    def record_bus(self):
        """Records the session bus from now on (BusRecording)."""
        self.monitor_path = self.directory / "bus.jsonl"
        process = self.start("monitor", [sys.executable, str(Path(__file__).parent / "bus_monitor.py"),
                                         self.env["DBUS_SESSION_BUS_ADDRESS"],
                                         str(self.monitor_path)])
        self.wait_for(lambda: self.monitor_path.exists() and self.monitor_path.read_text(),
                      "the bus monitor", process=process)
        return BusRecording(self.monitor_path)

    def sounds_played(self):
        """How many times ALSA's default device was opened in the session."""
        return len(list(self.sounds.iterdir()))

    def capabilities(self):
        return [str(c) for c in self.bus.call_blocking(
            NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "GetCapabilities", "", [])]

    def run_helper(self, binary, elements, timeout=90):
        """Runs `binary deliver` with `elements` as its payload; answers
        (status, stdout, stderr)."""
        result = subprocess.run([binary, "deliver"], env=self.env, capture_output=True,
                                input=json.dumps(elements, ensure_ascii=False).encode(),
                                timeout=timeout)
        return result.returncode, result.stdout.decode(), result.stderr.decode()


class Posted:
    """One Notify call and what came of it."""

    def __init__(self, call):
        self.sender = call["sender"]
        (self.app_name, self.replaces_id, self.icon, self.summary, self.body, self.actions,
         self.hints, self.timeout) = call["args"]
        self.sent_at = call["time"]
        self.id = None
        self.error = None
        self.answer_seconds = None


class BusRecording:
    """What passed on the bus, read back from the monitor's file."""

    def __init__(self, path):
        self.path = path

    def messages(self):
        lines = self.path.read_text(encoding="utf-8").splitlines()
        # The last line may be half written; the first is the monitor's own.
        messages = []
        for line in lines[1:]:
            try:
                messages.append(json.loads(line))
            except json.JSONDecodeError:
                break
        return messages

    def posted(self):
        """Every Notify call in order, with the server's answer."""
        calls = {}
        posted = []
        for message in self.messages():
            if message["kind"] == "call" and message["member"] == "Notify" and \
                    message["interface"] in (NOTIFICATIONS, None):
                entry = Posted(message)
                calls[(message["sender"], message["serial"])] = entry
                posted.append(entry)
            elif message["kind"] in ("return", "error"):
                entry = calls.pop((message["destination"], message["reply_serial"]), None)
                if entry is None:
                    continue
                entry.answer_seconds = message["time"] - entry.sent_at
                if message["kind"] == "return":
                    entry.id = message["args"][0]
                else:
                    entry.error = message["args"]
        return posted

    def closed(self):
        """(id, reason) of every NotificationClosed signal."""
        return [tuple(m["args"]) for m in self.messages()
                if m["kind"] == "signal" and m["member"] == "NotificationClosed"]

    def held(self):
        """The ids the server answered and has not announced closed."""
        closed = {notification_id for notification_id, _ in self.closed()}
        ids = []
        for entry in self.posted():
            if entry.id is not None and entry.id not in closed and entry.id not in ids:
                ids.append(entry.id)
        return ids


# The servers. Each start_* takes a session with its bus (and display) up and
# answers a Server.


class Server:
    def __init__(self, name, session, process, read_back=None, slowed=False):
        self.name = name
        self.slowed = slowed
        self.session = session
        self.process = process
        self._read_back = read_back

    def shown(self):
        """(summary, body) of every notification the server holds, read from
        the server itself, or None where it offers no way to read them."""
        return None if self._read_back is None else self._read_back()


def start_dunst(session):
    require("dunst", "dunstctl", "Xvfb")
    session.start_xvfb()
    process = session.start_server("dunst", ["dunst", "-config", "/dev/null"])

    def read_back():
        env = session.env
        # Closing them all moves every notification to the history, which
        # dunstctl can list.
        subprocess.run(["dunstctl", "close-all"], env=env, check=True, timeout=10)
        output = subprocess.run(["dunstctl", "history"], env=env, check=True,
                                capture_output=True, text=True, timeout=10).stdout
        return [(e["summary"]["data"], e["body"]["data"]) for e in json.loads(output)["data"][0]]

    return Server("dunst", session, process, read_back)


def installed(*patterns):
    """The first path that one of `patterns` (globs: the multiarch folder,
    lib or libexec as the release has it) names, or the first pattern when
    none matches, for require's message."""
    for pattern in patterns:
        found = sorted(Path("/").glob(pattern.lstrip("/")))
        if found:
            return str(found[0])
    return patterns[0]


XFCE_NOTIFYD = installed("/usr/lib/*/xfce4/notifyd/xfce4-notifyd")
XFCONFD = installed("/usr/lib/*/xfce4/xfconf/xfconfd")


def start_xfce4_notifyd(session):
    require(XFCE_NOTIFYD, XFCONFD, "Xvfb")
    session.start_xvfb()
    # Its settings come from xfconfd, on the session's bus.
    channels = session.home / ".config/xfce4/xfconf/xfce-perchannel-xml"
    channels.mkdir(parents=True)
    (channels / "xfce4-notifyd.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<channel name="xfce4-notifyd" version="1.0">\n'
        '  <property name="notification-log" type="bool" value="true"/>\n'
        '  <property name="log-level" type="uint" value="1"/>\n'
        '  <property name="log-level-apps" type="uint" value="0"/>\n</channel>\n')
    xfconfd = session.start("xfconfd", [XFCONFD])
    session.wait_for(lambda: session.bus.name_has_owner("org.xfce.Xfconf"), "xfconfd on the bus",
                     process=xfconfd)
    process = session.start_server("xfce4-notifyd", [XFCE_NOTIFYD])
    return Server("xfce4-notifyd", session, process)


MATE_DAEMON = installed("/usr/libexec/mate-notification-daemon/mate-notification-daemon",
                        "/usr/lib/mate-notification-daemon/mate-notification-daemon")
# Busy loops on the daemon's core, the daemon's threads pinned there with
# them and niced, so that the loops take most of the core whatever else the
# machine runs: its answer to the run's long notification, 1.5 to 2 s on a
# quiet core, took 16 s on Debian 12 and 20 s on Debian 13 (with four loops
# and no nice: 6 to 15 s, too close to 5 s on a quiet machine).
MATE_BUSY_LOOPS = 4
MATE_NICE = ["nice", "--adjustment=5"]


def start_mate_notification_daemon(session, slowed=False):
    require(MATE_DAEMON, "Xvfb", "taskset")
    session.start_xvfb()
    pin = []
    if slowed:
        core = max(os.sched_getaffinity(0))
        pin = ["taskset", "--cpu-list", str(core)]
        for index in range(MATE_BUSY_LOOPS):
            session.start(f"busy-loop-{index}", [*pin, sys.executable, "-c", "while True: pass"])
    process = session.start_server("mate-notification-daemon", [*pin, *MATE_NICE, MATE_DAEMON])
    return Server("mate-notification-daemon", session, process, slowed=slowed)


def start_mako(session):
    require("sway", "mako", "unshare")
    session.start_sway()
    process = session.start_server("mako", ["mako"])

    def read_back():
        notifications = session.bus.call_blocking("org.freedesktop.Notifications",
                                                  "/fr/emersion/Mako", "fr.emersion.Mako",
                                                  "ListNotifications", "", [])
        # mako keeps the body as it came, markup and all.
        markup = "body-markup" in session.capabilities()
        return [(str(n["summary"]), unescape_markup(str(n["body"])) if markup else str(n["body"]))
                for n in notifications]

    return Server("mako", session, process, read_back)


# The run the tests deliver: eight elements, the most one delivery posts, with
# markup-like text, a ZWJ emoji, an Indic conjunct, a title and a body over
# their cuts, and one id twice. The long element comes last, so that a server
# slow to lay it out (MATE) has let nothing expire (MATE: after 7 s) before
# the repeated id replaces the first notification. The long body is mostly
# one unbroken Latin word: 2048 conjuncts take MATE 8 s on a quiet core.
CONJUNCT = "\u0915\u094d\u0937"  # क्ष, one user-perceived character
FAMILY = "\U0001F469\u200D\U0001F469\u200D\U0001F467"  # one emoji of five code points
RUN = [
    {"id": "build", "title": "Build <b>started</b>", "body": "a < b & c > d"},
    {"id": "tests", "title": "Tests " + FAMILY, "body": CONJUNCT * 3},
    {"id": "lint", "title": "Lint", "body": ""},
    {"id": "docs", "title": "Docs", "body": "&amp; stays as written"},
    {"id": "pack", "title": "Package", "body": "line one\nline two"},
    {"id": "build", "title": "Build finished", "body": "replaces the first"},
    {"id": "upload", "title": "Upload", "body": "done"},
    {"id": "long", "title": FAMILY * 311, "body": CONJUNCT * 4 + "x" * 2100},
]
# (title, body) as each element must be shown: cut to 256 and 2048
# user-perceived characters.
AS_SENT = [
    ("Build <b>started</b>", "a < b & c > d"),
    ("Tests " + FAMILY, CONJUNCT * 3),
    ("Lint", ""),
    ("Docs", "&amp; stays as written"),
    ("Package", "line one\nline two"),
    ("Build finished", "replaces the first"),
    ("Upload", "done"),
    (FAMILY * 256, CONJUNCT * 4 + "x" * 2044),
]
# What stays, oldest first: the repeated id replacing the first notification
# (which then counts as the newest).
EXPECTED = AS_SENT[1:]


def escape_markup(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def unescape_markup(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
