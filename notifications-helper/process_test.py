"""VeskNotifications as a process, against a private D-Bus session bus with a
mock freedesktop notification server that records what it was sent."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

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
        "hints": {"urgency": 1, "sound-name": "message-new-instant"}, "expire_timeout": -1,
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
    assert all(n["hints"] == {"urgency": 1, "sound-name": "message-new-instant"} for n in sent)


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

    def env(self, bus, event_sounds=True):
        env = bus.env()
        env["HOME"] = str(self.home)
        # libcanberra's ALSA driver: with libcanberra-pulse installed it would
        # otherwise try a PulseAudio server first.
        env["CANBERRA_DRIVER"] = "alsa"
        # GNOME's sound settings, read from a file of the test's own.
        env["GSETTINGS_BACKEND"] = "keyfile"
        env["XDG_CONFIG_HOME"] = str(self.config)
        settings = self.config / "glib-2.0" / "settings"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "keyfile").write_text(
            f"[org/gnome/desktop/sound]\nevent-sounds={'true' if event_sounds else 'false'}\n")
        return env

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


def test_the_program_plays_one_sound_per_run_for_gnome_application_notifications(bus, sound):
    bus.start_application_server()
    one = payload({"id": "a", "title": "A"})
    three = payload(*({"id": f"n{i}", "title": f"T{i}"} for i in range(3)))
    assert run(sound.env(bus), "deliver", payload=one) == (0, "delivered\n", "")
    single = sound.played()
    assert single > 0
    assert run(sound.env(bus), "deliver", payload=three) == (0, "delivered\n", "")
    assert sound.played() == single


def test_no_sound_when_gnome_event_sounds_are_off(bus, sound):
    if subprocess.run(["gsettings", "list-keys", "org.gnome.desktop.sound"],
                      capture_output=True).returncode != 0:
        pytest.skip("GNOME's sound settings schema is not installed (gsettings-desktop-schemas)")
    bus.start_application_server()
    assert run(sound.env(bus, event_sounds=False), "deliver",
               payload=payload({"id": "a", "title": "A"})) == (0, "delivered\n", "")
    assert sound.played() == 0


def test_the_freedesktop_server_is_left_to_play_its_sound_hint(bus, sound):
    server = bus.start_server()
    assert run(sound.env(bus), "deliver", payload=payload({"id": "a", "title": "A"})) == (
        0, "delivered\n", "")
    assert server.notifications()[0]["hints"] == {"urgency": 1, "sound-name": "message-new-instant"}
    assert sound.played() == 0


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
