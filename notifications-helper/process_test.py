"""VeskNotifications as a process, against a private D-Bus session bus with a
mock freedesktop notification server that records what it was sent."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import threading
import time
import wave

import dbus
import pytest

import child_processes
from child_processes import stop

BINARY = os.environ["VESK_NOTIFICATIONS"]
PYTHON = "/usr/bin/python3"
SERVER = "org.freedesktop.Notifications"
SERVER_PATH = "/org/freedesktop/Notifications"
APPLICATION_SERVER = "org.gtk.Notifications"
APPLICATION_PATH = "/org/gtk/Notifications"
APPLICATION_ID = "io.vesk.VeskNotifications"
RUN_TIMEOUT = 60
START_TIMEOUT = 20

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <servicedir>{services}</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

MARKUP_CAPABILITIES = "body body-markup sound"
PLAIN_CAPABILITIES = "body sound"


def wait_for(predicate, what):
    child_processes.wait_for(predicate, what, START_TIMEOUT)


class SessionBus:
    """A dbus-daemon of its own: own socket, own service directory, nothing
    from the machine's session configuration."""

    def __init__(self, activatable=False, start_command=None):
        # Kept short: a unix socket path must fit in about 100 bytes.
        self.directory = tempfile.mkdtemp(prefix="vn-bus-")
        self.services = os.path.join(self.directory, "services")
        os.mkdir(self.services)
        if activatable:
            # The server the bus starts on first use; it announces body markup.
            command = start_command or f"{PYTHON} -m dbusmock --template notification_daemon"
            with open(os.path.join(self.services, SERVER + ".service"), "w") as f:
                f.write("[D-BUS Service]\n"
                        f"Name={SERVER}\n"
                        f"Exec={command}\n")
        socket_path = os.path.join(self.directory, "socket")
        self.address = "unix:path=" + socket_path
        config = os.path.join(self.directory, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path, services=self.services))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.servers = []
        wait_for(self._connect, "the session bus")

    def _connect(self):
        try:
            self.connection = dbus.bus.BusConnection(self.address)
            return True
        except dbus.exceptions.DBusException:
            return False

    def env(self):
        env = dict(os.environ)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        env.pop("DISPLAY", None)
        # The session's runtime folder (where the program keeps its
        # replacements) is the test's own, not the machine's.
        env["XDG_RUNTIME_DIR"] = self.directory
        return env

    def has_server(self):
        return bool(self.connection.name_has_owner(SERVER))

    def start_server(self, capabilities=MARKUP_CAPABILITIES):
        process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--template", "notification_daemon",
             "-p", json.dumps({"capabilities": capabilities})],
            env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.servers.append(process)
        wait_for(self.has_server, "the notification server")
        return NotificationServer(self.connection)

    def has_name(self, name):
        return bool(self.connection.name_has_owner(name))

    def start_application_server(self, refusal=None):
        """A mock of GNOME's application-notification interface; with `refusal`
        (a D-Bus error name and message) it answers every AddNotification so."""
        process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", APPLICATION_SERVER, APPLICATION_PATH, APPLICATION_SERVER],
            env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.servers.append(process)
        wait_for(lambda: self.has_name(APPLICATION_SERVER), "the application notification server")
        server = ApplicationServer(self.connection)
        code = "" if refusal is None else (
            f"raise dbus.exceptions.DBusException({refusal[1]!r}, name={refusal[0]!r})")
        server.mock.AddMethod("", "AddNotification", "ssa{sv}", "", code)
        return server

    def close(self):
        for process in self.servers:
            stop(process)
        self.connection.close()
        stop(self.daemon)
        shutil.rmtree(self.directory, ignore_errors=True)


class NotificationServer:
    def __init__(self, connection):
        self.mock = dbus.Interface(connection.get_object(SERVER, SERVER_PATH),
                                   "org.freedesktop.DBus.Mock")

    def notifications(self):
        """Every Notify call as a dict of its arguments, in order."""
        names = ["app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                 "expire_timeout"]
        return [dict(zip(names, [to_python(a) for a in args]))
                for _, args in self.mock.GetMethodCalls("Notify")]

    def fail_notify_after(self, accepted, message):
        self.mock.AddMethod(
            SERVER, "Notify", "susssasa{sv}i", "u",
            f"if self.next_id > {accepted}:\n"
            f"    raise dbus.exceptions.DBusException({message!r},"
            " name='org.freedesktop.Notifications.Error.Full')\n"
            "ret = self.next_id\n"
            "self.next_id += 1\n")


    def answer_notify_after(self, seconds):
        """The first Notify is answered only after `seconds`, as a server that
        lays out a large popup before it answers."""
        self.mock.AddMethod(
            SERVER, "Notify", "susssasa{sv}i", "u",
            "import time\n"
            f"if self.next_id == 1:\n    time.sleep({seconds})\n"
            "ret = self.next_id\n"
            "self.next_id += 1\n")


class ApplicationServer:
    def __init__(self, connection):
        self.mock = dbus.Interface(connection.get_object(APPLICATION_SERVER, APPLICATION_PATH),
                                   "org.freedesktop.DBus.Mock")

    def notifications(self):
        """Every AddNotification call as (application id, notification id, notification)."""
        return [tuple(to_python(a) for a in args)
                for _, args in self.mock.GetMethodCalls("AddNotification")]


def to_python(value):
    if isinstance(value, dbus.Dictionary):
        return {str(k): to_python(v) for k, v in value.items()}
    if isinstance(value, dbus.Array):
        return [to_python(v) for v in value]
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, (dbus.UInt32, dbus.Int32)):
        return int(value)
    return value


@pytest.fixture
def bus():
    session = SessionBus()
    yield session
    session.close()


@pytest.fixture
def activating_bus():
    session = SessionBus(activatable=True)
    yield session
    session.close()


def run(env, *arguments, payload=b""):
    result = subprocess.run([BINARY, *arguments], input=payload, capture_output=True, env=env,
                            timeout=RUN_TIMEOUT)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def payload(*elements):
    return json.dumps(list(elements)).encode()


def test_with_a_server_permission_is_granted(bus):
    bus.start_server()
    assert run(bus.env()) == (0, "authorized\n", "")
    assert run(bus.env(), "authorize") == (0, "authorized\n", "")
    assert run(bus.env(), "Deliver") == (0, "authorized\n", "")


def test_deliver_hands_each_notification_to_the_server(bus):
    server = bus.start_server()
    result = run(bus.env(), "deliver", payload=payload(
        {"id": "build", "title": "Build finished", "body": "a < b & c", "extra": "ignored"},
        {"title": "no id, skipped"},
        {"id": "long", "title": "x" * 300},
    ))
    assert result == (0, "delivered\n", "")
    sent = server.notifications()
    assert len(sent) == 2
    assert sent[0] == {
        "app_name": "Vesk", "replaces_id": 0, "app_icon": "", "summary": "Build finished",
        "body": "a &lt; b &amp; c", "actions": [],
        "hints": {"urgency": 1, "suppress-sound": True}, "expire_timeout": -1,
    }
    # Urgency is a byte on the wire; a server reads no other type.
    assert isinstance(sent[0]["hints"]["urgency"], dbus.Byte)
    assert sent[1]["summary"] == "x" * 256
    assert sent[1]["body"] == ""


def test_body_is_sent_as_written_when_the_server_shows_plain_text(bus):
    server = bus.start_server(capabilities=PLAIN_CAPABILITIES)
    assert run(bus.env(), "deliver", payload=payload(
        {"id": "a", "title": "<b>T</b>\u0000!", "body": "a < b & c"})) == (0, "delivered\n", "")
    [sent] = server.notifications()
    assert sent["summary"] == "<b>T</b>!"
    assert sent["body"] == "a < b & c"


def test_a_repeated_identifier_replaces_the_earlier_notification(bus):
    server = bus.start_server()
    assert run(bus.env(), "deliver", payload=payload(
        {"id": "job", "title": "Started"},
        {"id": "other", "title": "Other"},
        {"id": "job", "title": "Finished"},
    )) == (0, "delivered\n", "")
    sent = server.notifications()
    assert [n["summary"] for n in sent] == ["Started", "Other", "Finished"]
    # The mock numbers notifications from 1 in the order it receives them.
    assert [n["replaces_id"] for n in sent] == [0, 0, 1]


def runtime_env(bus, tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    return {**bus.env(), "XDG_RUNTIME_DIR": str(runtime)}


def test_an_identifier_replaces_the_notification_of_an_earlier_run(bus, tmp_path):
    server = bus.start_server()
    env = runtime_env(bus, tmp_path)
    assert run(env, "deliver", payload=payload({"id": "build", "title": "Build started"})) == (
        0, "delivered\n", "")
    assert run(env, "deliver", payload=payload(
        {"id": "other", "title": "Other"}, {"id": "build", "title": "Build finished"},
    )) == (0, "delivered\n", "")
    # The mock numbers new notifications from 1 and answers a replacement
    # with the id it replaced.
    assert [(n["summary"], n["replaces_id"]) for n in server.notifications()] == [
        ("Build started", 0), ("Other", 0), ("Build finished", 1)]
    store = tmp_path / "runtime" / "vesk-notifications"
    assert (store.stat().st_mode & 0o777, (store / "replacements").stat().st_mode & 0o777) == (
        0o700, 0o600)


def test_no_replacement_across_runs_without_a_runtime_directory_or_with_a_new_server(
        bus, tmp_path):
    server = bus.start_server()
    one = payload({"id": "build", "title": "Build"})
    env = {k: v for k, v in bus.env().items() if k != "XDG_RUNTIME_DIR"}
    for _ in range(2):
        assert run(env, "deliver", payload=one) == (0, "delivered\n", "")
    assert [n["replaces_id"] for n in server.notifications()] == [0, 0]
    # A restarted server numbers anew: the earlier server's id is not sent.
    env = runtime_env(bus, tmp_path)
    assert run(env, "deliver", payload=one) == (0, "delivered\n", "")
    stop(bus.servers.pop())
    wait_for(lambda: not bus.has_server(), "the server to leave")
    server = bus.start_server()
    assert run(env, "deliver", payload=one) == (0, "delivered\n", "")
    assert [n["replaces_id"] for n in server.notifications()] == [0]


def test_a_server_error_fails_the_run_after_earlier_notifications(bus):
    server = bus.start_server()
    server.fail_notify_after(2, "Too many notifications")
    code, out, err = run(bus.env(), "deliver", payload=payload(
        *({"id": f"n{i}", "title": f"T{i}"} for i in range(5))))
    assert (code, out, err) == (1, "", "Notification failed: Too many notifications\n")
    assert [n["summary"] for n in server.notifications()] == ["T0", "T1", "T2"]


def test_an_activatable_server_counts_and_is_started(activating_bus):
    bus = activating_bus
    assert not bus.has_server()
    assert run(bus.env()) == (0, "authorized\n", "")
    assert bus.has_server()
    assert run(bus.env(), "deliver", payload=payload(
        {"id": "a", "title": "T", "body": "x & y"})) == (0, "delivered\n", "")
    [sent] = NotificationServer(bus.connection).notifications()
    assert (sent["summary"], sent["body"]) == ("T", "x &amp; y")


def test_gnome_application_interface_takes_the_notifications_when_it_accepts_the_id(bus):
    server = bus.start_server()
    application = bus.start_application_server()
    assert run(bus.env(), "deliver", payload=payload(
        {"id": "build", "title": "<b>Built</b>\u0000", "body": "a < b & c"},
        {"id": "lint", "title": "Lint"},
        {"id": "build", "title": "Built again", "body": "x"},
    )) == (0, "delivered\n", "")
    # Plain text, no sound key (the interface has none), the request's own id.
    assert application.notifications() == [
        (APPLICATION_ID, "build",
         {"title": "<b>Built</b>", "body": "a < b & c", "priority": "normal"}),
        (APPLICATION_ID, "lint", {"title": "Lint", "priority": "normal"}),
        (APPLICATION_ID, "build", {"title": "Built again", "body": "x", "priority": "normal"}),
    ]
    assert server.notifications() == []


@pytest.mark.parametrize("error_name", [
    "org.gtk.Notifications.InvalidApp", "org.gtk.Notifications.Error.InvalidApp",
], ids=["GNOME 43", "GNOME 48"])
def test_a_refused_application_id_sends_the_run_to_the_freedesktop_server(bus, error_name):
    server = bus.start_server()
    application = bus.start_application_server(
        refusal=(error_name, f'The app by ID "{APPLICATION_ID}" could not be found'))
    assert run(bus.env(), "deliver", payload=payload(
        {"id": "a", "title": "A", "body": "x & y"}, {"id": "b", "title": "B"},
        {"id": "a", "title": "A2"})) == (0, "delivered\n", "")
    # Asked once: the refusal holds for the run.
    assert len(application.notifications()) == 1
    sent = server.notifications()
    assert [(n["summary"], n["body"], n["replaces_id"]) for n in sent] == [
        ("A", "x &amp; y", 0), ("B", "", 0), ("A2", "", 1)]
    assert all(n["hints"] == {"urgency": 1, "suppress-sound": True} for n in sent)


def test_another_error_of_the_application_interface_fails_the_run(bus):
    server = bus.start_server()
    bus.start_application_server(refusal=("org.freedesktop.DBus.Error.Failed", "Shell is\nbusy"))
    assert run(bus.env(), "deliver", payload=payload({"id": "a", "title": "A"})) == (
        1, "", "Notification failed: Shell is busy\n")
    assert server.notifications() == []


# Longer than any bound a server's working answer could run into before, and
# short enough for the test.
SLOW_ANSWER_SECONDS = 6


def test_a_server_that_answers_slowly_is_waited_for(bus):
    server = bus.start_server()
    server.answer_notify_after(SLOW_ANSWER_SECONDS)
    assert run(bus.env(), "deliver", payload=payload(
        *({"id": f"n{i}", "title": f"T{i}"} for i in range(3)))) == (0, "delivered\n", "")
    assert [n["summary"] for n in server.notifications()] == ["T0", "T1", "T2"]


def test_gnome_application_interface_that_answers_slowly_is_waited_for(bus):
    application = bus.start_application_server()
    application.mock.AddMethod("", "AddNotification", "ssa{sv}", "",
                               "import time\n"
                               f"if args[1] == 'a':\n    time.sleep({SLOW_ANSWER_SECONDS})\n")
    assert run(bus.env(), "deliver", payload=payload(
        {"id": "a", "title": "A"}, {"id": "b", "title": "B"})) == (0, "delivered\n", "")
    assert [n[1] for n in application.notifications()] == ["a", "b"]


def test_the_application_interface_alone_is_a_server(bus):
    bus.start_application_server()
    assert run(bus.env()) == (0, "authorized\n", "")
    assert run(bus.env(), "deliver", payload=payload({"id": "a", "title": "A"})) == (
        0, "delivered\n", "")


class SoundDevice:
    """ALSA's default device, for libcanberra, turned into a file: what the
    program plays lands there, decoded, instead of on a sound card."""

    def __init__(self, directory):
        self.home = directory / "home"
        self.home.mkdir()
        self.recording = directory / "played.raw"
        (self.home / ".asoundrc").write_text(
            'pcm.!default {\n  type file\n  slave.pcm "null"\n'
            f'  file "{self.recording}"\n  format "raw"\n}}\n')
        self.config = directory / "config"
        self.data = directory / "data"
        # The default theme's name, found here before the system's: a short
        # WAV rather than its Ogg Vorbis, which libcanberra takes seconds to
        # start under AddressSanitizer, so the sound's bound is never what a
        # test measures.
        self.add_theme("freedesktop", seconds=0.2)

    def env(self, bus, event_sounds=True, desktop=None, settings=None):
        """`settings`: GSettings paths to {key: value as GVariant text}, beside
        GNOME's event-sounds switch; `desktop`: XDG_CURRENT_DESKTOP."""
        env = bus.env()
        env["HOME"] = str(self.home)
        # libcanberra's ALSA driver: with libcanberra-pulse installed it would
        # otherwise try a PulseAudio server first.
        env["CANBERRA_DRIVER"] = "alsa"
        # The desktop's sound settings, read from a file of the test's own.
        env["GSETTINGS_BACKEND"] = "keyfile"
        env["XDG_CONFIG_HOME"] = str(self.config)
        env["XDG_DATA_HOME"] = str(self.data)
        env.pop("XDG_CURRENT_DESKTOP", None)
        if desktop is not None:
            env["XDG_CURRENT_DESKTOP"] = desktop
        groups = {"org/gnome/desktop/sound": {
            "event-sounds": "true" if event_sounds else "false"}}
        for path, keys in (settings or {}).items():
            groups.setdefault(path, {}).update(keys)
        folder = self.config / "glib-2.0" / "settings"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "keyfile").write_text("".join(
            f"[{path}]\n" + "".join(f"{key}={value}\n" for key, value in keys.items())
            for path, keys in groups.items()))
        return env

    def add_theme(self, name, seconds):
        """A sound theme, in the data folder of the program's environment,
        whose message sound is `seconds` of silence."""
        folder = self.data / "sounds" / name
        (folder / "stereo").mkdir(parents=True, exist_ok=True)
        (folder / "index.theme").write_text(
            f"[Sound Theme]\nName={name}\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n")
        with wave.open(str(folder / "stereo" / "message-new-instant.wav"), "wb") as sound_file:
            sound_file.setnchannels(1)
            sound_file.setsampwidth(2)
            sound_file.setframerate(8000)
            sound_file.writeframes(b"\0\0" * int(8000 * seconds))

    def played(self):
        """Bytes played since the last call."""
        if not self.recording.exists():
            return 0
        size = self.recording.stat().st_size
        self.recording.unlink()
        return size


@pytest.fixture
def sound(tmp_path):
    return SoundDevice(tmp_path)


def start_route(bus, route):
    """A server for `route`; answers what reads back the notifications."""
    if route == "application":
        return bus.start_application_server().notifications
    return bus.start_server().notifications


@pytest.mark.parametrize("route", ["application", "freedesktop"])
def test_the_program_plays_one_sound_per_run(bus, sound, route):
    shown = start_route(bus, route)
    one = payload({"id": "a", "title": "A"})
    three = payload(*({"id": f"n{i}", "title": f"T{i}"} for i in range(3)))
    assert run(sound.env(bus), "deliver", payload=one) == (0, "delivered\n", "")
    single = sound.played()
    assert single > 0
    assert run(sound.env(bus), "deliver", payload=three) == (0, "delivered\n", "")
    assert sound.played() == single
    assert len(shown()) == 4


def test_no_sound_when_nothing_is_shown(bus, sound):
    server = bus.start_server()
    server.fail_notify_after(0, "Full")
    assert run(sound.env(bus), "deliver", payload=payload({"id": "a", "title": "A"})) == (
        1, "", "Notification failed: Full\n")
    assert run(sound.env(bus), "deliver", payload=payload({"title": "no id"})) == (
        0, "delivered\n", "")
    assert sound.played() == 0


def test_the_freedesktop_server_is_told_not_to_play_a_sound(bus, sound):
    server = bus.start_server()
    assert run(sound.env(bus), "deliver", payload=payload(
        {"id": "a", "title": "A"}, {"id": "b", "title": "B"})) == (0, "delivered\n", "")
    assert [n["hints"] for n in server.notifications()] == [
        {"urgency": 1, "suppress-sound": True}] * 2
    assert sound.played() > 0


def has_schema(schema):
    return subprocess.run(["gsettings", "list-keys", schema], capture_output=True).returncode == 0


# Each schema's id and its path, as the keyfile backend names the group.
MATE = ("org.mate.sound", "org/mate/desktop/sound")
CINNAMON = ("org.cinnamon.desktop.sound", "org/cinnamon/desktop/sound")
GNOME = ("org.gnome.desktop.sound", "org/gnome/desktop/sound")
OFF = {"event-sounds": "false"}
ON = {"event-sounds": "true"}
QUIET_THEME = {"event-sounds": "true", "theme-name": "'vesk-quiet'"}

# (XDG_CURRENT_DESKTOP, GSettings, xfconf's xsettings channel or None when no
# xfconf runs, what is heard: None, "default" theme, or the "quiet" theme).
DESKTOP_SOUNDS = {
    "GNOME off": ("GNOME", {GNOME: OFF, MATE: ON}, None, None),
    "GNOME on, quiet theme": ("ubuntu:GNOME", {GNOME: QUIET_THEME}, None, "quiet"),
    "other desktop follows GNOME": ("KDE", {GNOME: OFF, MATE: ON}, None, None),
    "MATE off": ("MATE", {MATE: OFF, GNOME: ON}, None, None),
    "MATE on, quiet theme": ("MATE", {MATE: QUIET_THEME, GNOME: OFF}, None, "quiet"),
    "Cinnamon off": ("X-Cinnamon", {CINNAMON: OFF, GNOME: ON}, None, None),
    "Cinnamon on": ("X-Cinnamon", {CINNAMON: ON, GNOME: OFF}, None, "default"),
    "Xfce off": ("XFCE", {GNOME: ON}, {"/Net/EnableEventSounds": False}, None),
    "Xfce on, quiet theme": ("XFCE", {GNOME: OFF}, {"/Net/EnableEventSounds": True,
                                                    "/Net/SoundThemeName": "vesk-quiet"}, "quiet"),
    "Xfce, nothing set": ("XFCE", {GNOME: OFF}, {}, "default"),
    "Xfce without xfconf follows GNOME": ("XFCE", {GNOME: OFF}, None, None),
}


def start_xfconf(bus, properties):
    """A mock xfconfd holding `properties` of the xsettings channel."""
    process = subprocess.Popen(
        [PYTHON, "-m", "dbusmock", "org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf"],
        env=bus.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    bus.servers.append(process)
    wait_for(lambda: bus.has_name("org.xfce.Xfconf"), "xfconf")
    mock = dbus.Interface(bus.connection.get_object("org.xfce.Xfconf", "/org/xfce/Xfconf"),
                          "org.freedesktop.DBus.Mock")
    values = {name: (f"dbus.Boolean({value})" if isinstance(value, bool) else repr(value))
              for name, value in properties.items()}
    table = "{" + ", ".join(f"{name!r}: {value}" for name, value in values.items()) + "}"
    mock.AddMethod(
        "", "GetProperty", "ss", "v",
        f"values = {table}\n"
        "if args[0] != 'xsettings' or args[1] not in values:\n"
        "    raise dbus.exceptions.DBusException('no such property',"
        " name='org.xfce.Xfconf.Error.PropertyNotFound')\n"
        "ret = values[args[1]]\n")


@pytest.mark.parametrize("desktop, settings, xfconf, heard", DESKTOP_SOUNDS.values(),
                         ids=DESKTOP_SOUNDS.keys())
def test_the_sound_follows_the_desktops_settings(bus, sound, desktop, settings, xfconf, heard):
    for schema, _ in settings:
        if not has_schema(schema):
            pytest.skip(f"the sound settings schema {schema} is not installed")
    settings = {path: keys for (_, path), keys in settings.items()}
    bus.start_server()
    if xfconf is not None:
        start_xfconf(bus, xfconf)
    sound.add_theme("vesk-quiet", seconds=0.05)
    one = payload({"id": "a", "title": "A"})
    assert run(sound.env(bus, desktop=desktop, settings=settings), "deliver", payload=one) == (
        0, "delivered\n", "")
    played = sound.played()
    # The reference: GNOME's settings, the default theme, sounds on.
    assert run(sound.env(bus), "deliver", payload=one) == (0, "delivered\n", "")
    default = sound.played()
    assert default > 0
    if heard is None:
        assert played == 0
    elif heard == "default":
        assert played == default
    else:
        assert 0 < played < default


PULSE_DRIVER = "/usr/lib/x86_64-linux-gnu/libcanberra-0.30/libcanberra-pulse.so"
# The longest the program waits for its sound after the status word.
SOUND_BOUND = 5


class SilentSoundServer:
    """A PulseAudio server socket that takes connections and never answers:
    libcanberra's PulseAudio driver waits PulseAudio's 30 s for it."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="vn-pulse-")
        self.path = os.path.join(self.directory, "native")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(16)

    def env(self, env):
        return {**env, "CANBERRA_DRIVER": "pulse", "PULSE_SERVER": "unix:" + self.path}

    def close(self):
        self.listener.close()
        shutil.rmtree(self.directory, ignore_errors=True)


@pytest.fixture
def silent_sound_server():
    if not os.path.exists(PULSE_DRIVER):
        pytest.skip("libcanberra's PulseAudio driver (libcanberra-pulse) is not installed")
    server = SilentSoundServer()
    yield server
    server.close()


class TimedRun:
    """The program running, with the moments its status word came and it
    ended, counted from its start."""

    def __init__(self, env, *arguments, payload=b""):
        self.start = time.monotonic()
        self.process = subprocess.Popen([BINARY, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.process.stdin.write(payload)
        self.process.stdin.close()

    def word(self):
        line = self.process.stdout.readline().decode()
        self.word_after = time.monotonic() - self.start
        return line

    def end(self):
        rest = self.process.stdout.read().decode()
        error = self.process.stderr.read().decode()
        self.process.wait(timeout=RUN_TIMEOUT)
        self.ended_after = time.monotonic() - self.start
        return self.process.returncode, rest, error


@pytest.mark.parametrize("route", ["application", "freedesktop"])
def test_a_sound_server_that_never_answers_delays_neither_the_word_nor_the_end(
        bus, sound, silent_sound_server, route):
    shown = start_route(bus, route)
    timed = TimedRun(silent_sound_server.env(sound.env(bus)), "deliver",
                     payload=payload({"id": "a", "title": "A"}, {"id": "b", "title": "B"}))
    assert timed.word() == "delivered\n"
    assert timed.end() == (0, "", "")
    assert len(shown()) == 2
    # PulseAudio's own wait is 30 s; the run ends at its documented bound
    # after the word, with room for a slow machine.
    assert timed.word_after < 10
    assert timed.ended_after < timed.word_after + SOUND_BOUND + 5


DCONF_BACKEND = "/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"


def dconf_env(bus, sound, tmp_path):
    """GSettings on its default backend, dconf, in folders of the test's own."""
    if not os.path.exists(DCONF_BACKEND):
        pytest.skip("GSettings' dconf backend (dconf-gsettings-backend) is not installed")
    env = sound.env(bus)
    del env["GSETTINGS_BACKEND"]
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


def kill_bus(bus):
    bus.daemon.kill()
    bus.daemon.wait(timeout=10)


@pytest.mark.parametrize("route", ["application", "freedesktop"])
def test_a_bus_gone_after_the_word_ends_the_run_normally(
        bus, sound, silent_sound_server, tmp_path, route):
    start_route(bus, route)
    # The sound that never ends keeps the program alive after the word.
    timed = TimedRun(silent_sound_server.env(dconf_env(bus, sound, tmp_path)), "deliver",
                     payload=payload({"id": "a", "title": "A"}))
    assert timed.word() == "delivered\n"
    # Within the program's wait for its sound, once dconf has had time to
    # take its connection.
    time.sleep(1)
    kill_bus(bus)
    assert timed.end() == (0, "", "")


@pytest.mark.parametrize("route", ["application", "freedesktop"])
def test_a_bus_gone_mid_run_fails_the_run_with_its_error_line(bus, sound, tmp_path, route):
    # The server is held up by the second notification; it says so with a file.
    waiting = tmp_path / "second-notify"
    hold = f"open({str(waiting)!r}, 'w').close()\ntime.sleep(30)\n"
    if route == "application":
        bus.start_application_server().mock.AddMethod(
            "", "AddNotification", "ssa{sv}", "",
            "import time\nif args[1] == 'b':\n" + textwrap.indent(hold, "    "))
    else:
        bus.start_server().mock.AddMethod(
            SERVER, "Notify", "susssasa{sv}i", "u",
            "import time\nif self.next_id == 2:\n" + textwrap.indent(hold, "    ") +
            "ret = self.next_id\nself.next_id += 1\n")
    timed = TimedRun(dconf_env(bus, sound, tmp_path), "deliver",
                     payload=payload({"id": "a", "title": "A"}, {"id": "b", "title": "B"}))
    # The first notification is shown (the sound, and with it dconf, has
    # started), the second is being waited for.
    wait_for(waiting.exists, "the second notification")
    time.sleep(1)
    kill_bus(bus)
    code, out, error = timed.end()
    assert (code, out) == (1, "")
    assert error.startswith("Notification failed: ") and error.count("\n") == 1, error


def expect_no_permission(env):
    assert run(env) == (0, "not-authorized\n", "")
    assert run(env, "authorize") == (0, "denied\n", "")
    assert run(env, "deliver", payload=payload({"id": "a", "title": "T"})) == (0, "denied\n", "")
    # The payload is still checked first.
    assert run(env, "deliver", payload=b"[1]") == (
        1, "", "Notification failed: Invalid notification payload\n")


def test_without_a_server_there_is_no_permission(bus):
    expect_no_permission(bus.env())


@pytest.mark.parametrize("address", [None, "unix:path=/nonexistent/vesk-bus-socket"],
                         ids=["no address", "dead address"])
def test_without_a_session_bus_there_is_no_permission(tmp_path, address):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    expect_no_permission(env)


def test_a_bus_that_never_answers_means_no_permission():
    # Accepts connections and then says nothing: the program gives up on its
    # own instead of waiting forever.
    listener = socket.socket(socket.AF_UNIX)
    directory = tempfile.mkdtemp(prefix="vn-wedged-")
    path = os.path.join(directory, "socket")
    listener.bind(path)
    listener.listen(8)
    try:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + path
        assert run(env) == (0, "not-authorized\n", "")
    finally:
        listener.close()
        shutil.rmtree(directory, ignore_errors=True)


def test_parse_errors_are_described_in_plain_words(bus):
    server = bus.start_server()
    cases = [
        (b"", "The data is not valid JSON: unexpected end of input at line 1, column 1"),
        (b'[{"id": "a",\n  "title": }]',
         "The data is not valid JSON: unexpected character '}' at line 2, column 12"),
        (b"3", "The data is not a JSON array or object: it begins with character '3' at line 1, "
               "column 1"),
        (b'{"id": "a", "title": "T"}', "Invalid notification payload"),
        (payload({"id": "a", "title": "T"}) + b"\0junk",
         "The data is not valid JSON: unexpected control character U+0000 at line 1, column 28"),
    ]
    for data, description in cases:
        assert run(bus.env(), "deliver", payload=data) == (
            1, "", f"Notification failed: {description}\n"), data
    assert server.notifications() == []


def test_an_input_that_cannot_be_read_is_not_taken_for_an_empty_one(bus):
    server = bus.start_server()
    directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        result = subprocess.run([BINARY, "deliver"], stdin=directory, capture_output=True,
                                env=bus.env(), timeout=RUN_TIMEOUT)
    finally:
        os.close(directory)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", b"Notification failed: Could not read the notification payload\n")
    assert server.notifications() == []


def test_a_huge_payload_fails_in_bounded_memory(bus):
    bus.start_server()
    size = 100 * 1024 * 1024
    process = subprocess.Popen([BINARY, "deliver"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=bus.env())
    watchdog = threading.Timer(RUN_TIMEOUT, lambda: os.kill(process.pid, signal.SIGKILL))
    watchdog.start()
    outputs = {}

    def feed():
        chunk = b"[" + b" " * (1024 * 1024 - 1)
        try:
            for _ in range(size // len(chunk)):
                process.stdin.write(chunk)
            process.stdin.close()
        except BrokenPipeError:
            pass

    def drain(name, stream):
        outputs[name] = stream.read()

    threads = [threading.Thread(target=feed),
               threading.Thread(target=drain, args=("out", process.stdout)),
               threading.Thread(target=drain, args=("err", process.stderr))]
    for thread in threads:
        thread.start()
    # wait4 gives this child's own peak, unmixed with the bus and the server.
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    watchdog.cancel()
    for thread in threads:
        thread.join(timeout=RUN_TIMEOUT)

    assert process.returncode == 1
    assert outputs["out"] == b""
    assert outputs["err"] == b"Notification failed: Invalid notification payload\n"
    peak_mib = usage.ru_maxrss / 1024
    # Holding the input would need at least 100 MiB; the sanitizers' own
    # baseline stays well below this bound.
    assert peak_mib < 64, f"peak resident memory {peak_mib:.1f} MiB"
