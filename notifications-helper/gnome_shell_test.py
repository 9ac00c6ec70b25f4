"""VeskNotifications against a real GNOME Shell: headless, on private system and
session buses, read back through Shell's Eval after the helper has exited.

One Shell serves the whole file. Its data directory starts without desktop
entries; each case installs the helper's own entry (as the package does) and
the host's (`Vesk.desktop`, which GNOME matches to the freedesktop app name),
or not, and waits until Shell sees exactly those before delivering."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import dbus
import pytest

import child_processes
from child_processes import stop

BINARY = os.environ["VESK_NOTIFICATIONS"]
ENTRY_TEMPLATE = Path(__file__).parent / "desktop" / "io.vesk.VeskNotifications.desktop.in"
HELPER_ENTRY = "io.vesk.VeskNotifications.desktop"
HOST_ENTRY = "Vesk.desktop"
EXTENSION = "vesk-unsafe@tests.vesk.io"
START_TIMEOUT = 60
RUN_TIMEOUT = 60
# What the hosts wait for: the notifications must outlive the helper
# by at least this much.
HELD_AFTER_EXIT = 2.0
# Notifications GNOME Shell keeps per source, by major release.
PER_SOURCE = {43: 3, 48: 10}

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

# Switches Shell to unsafe mode, the only mode in which Eval answers.
EXTENSION_LEGACY = "function init() { return { enable() { global.context.unsafe_mode = true; }, disable() {} }; }\n"
EXTENSION_MODULE = ("export default class { enable() { global.context.unsafe_mode = true; } "
                    "disable() {} }\n")

# Every notification Shell holds under the source title "Vesk", with the text
# it shows (the body as markup or as plain text) and the application the
# source belongs to (the id for GNOME's application interface).
READ_NOTIFICATIONS = """
Main.messageTray.getSources().filter(s => s.title === 'Vesk').map(s => ({
  appId: s._appId ?? null,
  notifications: s.notifications.map(n => ({
    title: n.title,
    body: n.bannerBodyText ?? n.body ?? '',
    markup: Boolean(n.bannerBodyMarkup ?? n.useBodyMarkup),
  })),
}))
"""

CLEAR_NOTIFICATIONS = "Main.messageTray.getSources().forEach(s => s.destroy()); true"


def shell_major():
    try:
        output = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                                timeout=30).stdout
    except FileNotFoundError:
        pytest.skip("gnome-shell is not installed (scripts/bootstrap installs it)")
    return int(output.split()[-1].split(".")[0])


def wait_for(predicate, what, timeout=START_TIMEOUT):
    child_processes.wait_for(predicate, what, timeout)


class GnomeShell:
    def __init__(self, major):
        self.major = major
        # Kept short: unix socket paths must fit in about 100 bytes.
        self.directory = Path(tempfile.mkdtemp(prefix="vn-gs-"))
        self.processes = []
        self.log = None
        try:
            self._start()
        except BaseException:
            # Whatever started before the failure must not outlive the test.
            self.close()
            raise

    def _start(self):
        major = self.major
        self.applications = self.directory / "data" / "applications"
        self.applications.mkdir(parents=True)
        runtime = self.directory / "run"
        runtime.mkdir(mode=0o700)
        home = self.directory / "home"
        extension = home / ".local/share/gnome-shell/extensions" / EXTENSION
        extension.mkdir(parents=True)
        (extension / "metadata.json").write_text(json.dumps({
            "uuid": EXTENSION, "name": "Unsafe mode for tests", "description": "Lets Eval answer",
            "shell-version": [str(major)]}))
        (extension / "extension.js").write_text(EXTENSION_MODULE if major >= 45 else EXTENSION_LEGACY)
        settings = self.directory / "config" / "glib-2.0" / "settings"
        settings.mkdir(parents=True)
        (settings / "keyfile").write_text(
            f"[org/gnome/shell]\nenabled-extensions=['{EXTENSION}']\n")
        # Only Shell's own notification service is activatable, so no other
        # server installed on the machine (dunst) can take the name.
        services = self.directory / "services"
        services.mkdir()
        shutil.copy("/usr/share/dbus-1/services/org.gnome.Shell.Notifications.service", services)

        self.addresses = {}
        for kind, service_dirs in (("system", ""), ("session", f"<servicedir>{services}</servicedir>")):
            socket_path = self.directory / f"{kind}.socket"
            config = self.directory / f"{kind}.conf"
            config.write_text(BUS_CONFIG.format(kind=kind, socket=socket_path,
                                                services=service_dirs))
            self.processes.append(subprocess.Popen(
                ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
            self.addresses[kind] = f"unix:path={socket_path}"
        self.env = {
            "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime), "XDG_CONFIG_HOME": str(self.directory / "config"),
            "XDG_DATA_HOME": str(home / ".local/share"), "XDG_CACHE_HOME": str(self.directory / "cache"),
            "XDG_DATA_DIRS": f"{self.directory / 'data'}:/usr/share",
            "DBUS_SESSION_BUS_ADDRESS": self.addresses["session"],
            "DBUS_SYSTEM_BUS_ADDRESS": self.addresses["system"],
            "GSETTINGS_BACKEND": "keyfile",
        }
        wait_for(self._connect, "the session bus")
        self.log = open(self.directory / "shell.log", "w")
        self.processes.append(subprocess.Popen(
            ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT))
        wait_for(self._answers, "GNOME Shell's Eval")

    def _connect(self):
        try:
            self.bus = dbus.bus.BusConnection(self.addresses["session"])
            return True
        except dbus.exceptions.DBusException:
            return False

    def _answers(self):
        if self.processes[-1].poll() is not None:
            raise AssertionError(f"GNOME Shell exited: {self.log_text()}")
        try:
            # Eval refuses until the extension has switched unsafe mode on.
            success, _ = self.bus.call_blocking(
                "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval", "s", ["true"])
            return bool(success)
        except dbus.exceptions.DBusException:
            return False

    def log_text(self):
        self.log.flush()
        return (self.directory / "shell.log").read_text()[-4000:]

    def eval(self, code):
        success, result = self.bus.call_blocking(
            "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval", "s", [code])
        if not success:
            raise AssertionError(f"Eval failed: {result}")
        return json.loads(result) if result else None

    def install_entries(self, helper, host):
        """Puts exactly the chosen desktop entries in place and waits until Shell
        finds exactly those."""
        for name, wanted, text in ((HELPER_ENTRY, helper, helper_entry()),
                                   (HOST_ENTRY, host, HOST_ENTRY_TEXT)):
            path = self.applications / name
            if wanted:
                path.write_text(text)
            else:
                path.unlink(missing_ok=True)
        check = (f"[Shell.AppSystem.get_default().lookup_app('{HELPER_ENTRY}') !== null, "
                 f"Shell.AppSystem.get_default().lookup_app('{HOST_ENTRY}') !== null]")
        wait_for(lambda: self.eval(check) == [helper, host], f"Shell to see the entries {check}")

    def close(self):
        for process in reversed(self.processes):
            stop(process)
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)


HOST_ENTRY_TEXT = """[Desktop Entry]
Type=Application
Name=Vesk
Exec=/bin/true
"""


def helper_entry():
    """The helper's entry as installing it writes it, naming the binary under test."""
    return ENTRY_TEMPLATE.read_text().replace("@VESK_NOTIFICATIONS_EXEC@", f'"{BINARY}"')


def installed_on_machine(entry):
    return any(Path(directory, "applications", entry).exists()
               for directory in ("/usr/local/share", "/usr/share"))


@pytest.fixture(scope="module")
def shell():
    major = shell_major()
    if major not in PER_SOURCE:
        pytest.skip(f"GNOME Shell {major}: how many notifications it keeps is not known here")
    if not shutil.which("dbus-daemon"):
        pytest.skip("dbus-daemon is not installed (scripts/bootstrap installs it)")
    instance = GnomeShell(major)
    yield instance
    instance.close()


def deliver(shell, elements):
    """Runs the helper; answers how many bytes of sound it played itself, which
    its own ALSA default device writes to a file instead of a sound card."""
    home = shell.directory / "helper-home"
    home.mkdir(exist_ok=True)
    recording = shell.directory / "helper-sound.raw"
    recording.unlink(missing_ok=True)
    (home / ".asoundrc").write_text(
        f'pcm.!default {{\n  type file\n  slave.pcm "null"\n  file "{recording}"\n'
        '  format "raw"\n}\n')
    result = subprocess.run([BINARY, "deliver"],
                            input=json.dumps(elements, ensure_ascii=False).encode(),
                            capture_output=True,
                            # ALSA's, not a PulseAudio client that finds no server.
                            env={**shell.env, "HOME": str(home), "CANBERRA_DRIVER": "alsa"},
                            timeout=RUN_TIMEOUT)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"delivered\n", b""), \
        shell.log_text()
    return recording.stat().st_size if recording.exists() else 0


def shown(shell):
    """(application id, [(title, body as shown)]) of every source named Vesk."""
    sources = []
    for source in shell.eval(READ_NOTIFICATIONS):
        texts = []
        for n in source["notifications"]:
            body = n["body"]
            if n["markup"]:
                body = body.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
            texts.append((n["title"], body))
        sources.append((source["appId"], texts))
    return sources


CONJUNCT = "\u0915\u094d\u0937"  # क्ष, one user-perceived character
FAMILY = "\U0001F469\u200D\U0001F469\u200D\U0001F467"  # one emoji of five code points

# Eight elements: the longest run one delivery posts.
RUN = [
    {"id": "build", "title": "Build <b>started</b>", "body": "a < b & c > d"},
    {"id": "tests", "title": "Tests " + FAMILY, "body": CONJUNCT * 3},
    {"id": "long", "title": FAMILY * 300, "body": CONJUNCT * 2100},
    {"id": "lint", "title": "Lint", "body": ""},
    {"id": "docs", "title": "Docs", "body": "&amp; stays as written"},
    {"id": "pack", "title": "Package", "body": "line one\nline two"},
    {"id": "build", "title": "Build finished", "body": "replaces the first"},
    {"id": "upload", "title": "Upload", "body": "done"},
]
# What stays on screen, oldest first: the cuts applied, the repeated id
# replacing the first notification (which counts as the newest).
EXPECTED = [
    ("Tests " + FAMILY, CONJUNCT * 3),
    (FAMILY * 256, CONJUNCT * 2048),
    ("Lint", ""),
    ("Docs", "&amp; stays as written"),
    ("Package", "line one\nline two"),
    ("Build finished", "replaces the first"),
    ("Upload", "done"),
]


@pytest.mark.parametrize("host_entry", [False, True], ids=["no host entry", "host entry"])
@pytest.mark.parametrize("helper_entry_installed", [True, False],
                         ids=["helper entry installed", "helper entry missing"])
def test_notifications_stay_after_the_helper_exits(shell, helper_entry_installed, host_entry):
    if not helper_entry_installed and installed_on_machine(HELPER_ENTRY):
        pytest.skip(f"{HELPER_ENTRY} is installed on this machine, so Shell finds it anyway")
    if not helper_entry_installed and host_entry and shell.major >= 46:
        pytest.skip("without the helper's entry the freedesktop interface is used, and GNOME "
                    "46 and later remove an application's freedesktop notifications when the "
                    "sender exits (docs/notifications-helper.md)")
    shell.eval(CLEAR_NOTIFICATIONS)
    shell.install_entries(helper=helper_entry_installed, host=host_entry)
    played = deliver(shell, RUN)
    time.sleep(HELD_AFTER_EXIT)
    sources = shown(shell)
    assert len(sources) == 1, sources
    app_id, texts = sources[0]
    # With its entry the helper's notifications belong to it, not to the host.
    assert app_id == ("io.vesk.VeskNotifications" if helper_entry_installed else None)
    kept = PER_SOURCE[shell.major]
    # Where a replaced notification stands in the list is the Shell's choice.
    assert sorted(texts) == sorted(EXPECTED[-kept:])
    # Shell sounds the freedesktop hint itself; for its application
    # interface, which has no sound, the helper plays one.
    assert (played > 0) == helper_entry_installed


def test_replacement_by_identifier_reaches_across_runs(shell):
    shell.eval(CLEAR_NOTIFICATIONS)
    shell.install_entries(helper=True, host=False)
    deliver(shell, [{"id": "job", "title": "Started"}, {"id": "other", "title": "Other"}])
    deliver(shell, [{"id": "job", "title": "Finished"}])
    time.sleep(HELD_AFTER_EXIT)
    assert shown(shell) == [("io.vesk.VeskNotifications", [("Other", ""), ("Finished", "")])]
