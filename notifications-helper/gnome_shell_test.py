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
import time
from pathlib import Path

import dbus
import pytest

from desktop_servers import EXPECTED, RUN, Session, unescape_markup

BINARY = os.environ["VESK_NOTIFICATIONS"]
ENTRY_TEMPLATE = Path(__file__).parent / "desktop" / "io.vesk.VeskNotifications.desktop.in"
HELPER_ENTRY = "io.vesk.VeskNotifications.desktop"
HOST_ENTRY = "Vesk.desktop"
EXTENSION = "vesk-unsafe@tests.vesk.io"
START_TIMEOUT = 60
# What the hosts wait for: the notifications must outlive the helper
# by at least this much. Shell's own sounds land within it too.
HELD_AFTER_EXIT = 2.0
# Notifications GNOME Shell keeps per source, by major release.
PER_SOURCE = {43: 3, 48: 10}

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


class GnomeShell:
    """A headless Shell in a private session (desktop_servers.Session) with a
    system bus of its own; the helper runs in the same session, so a sound
    either of them plays is counted."""

    def __init__(self, major):
        self.major = major
        self.session = Session(prefix="vn-gs-")
        try:
            self._start()
        except BaseException:
            # Whatever started before the failure must not outlive the test.
            self.session.close()
            raise

    def _start(self):
        major = self.major
        session = self.session
        self.applications = session.directory / "data" / "applications"
        self.applications.mkdir(parents=True)
        extension = session.home / ".local/share/gnome-shell/extensions" / EXTENSION
        extension.mkdir(parents=True)
        (extension / "metadata.json").write_text(json.dumps({
            "uuid": EXTENSION, "name": "Unsafe mode for tests", "description": "Lets Eval answer",
            "shell-version": [str(major)]}))
        (extension / "extension.js").write_text(EXTENSION_MODULE if major >= 45 else EXTENSION_LEGACY)
        settings = session.home / ".config" / "glib-2.0" / "settings"
        settings.mkdir(parents=True)
        (settings / "keyfile").write_text(
            f"[org/gnome/shell]\nenabled-extensions=['{EXTENSION}']\n")
        session.env["XDG_DATA_DIRS"] = f"{session.directory / 'data'}:/usr/share"
        session.start_bus("system")
        # Only Shell's own notification service is activatable, so no other
        # server installed on the machine (dunst) can take the name.
        self.bus = session.start_bus(
            "session", services=["/usr/share/dbus-1/services/org.gnome.Shell.Notifications.service"])
        self.env = session.env
        self.process = session.start("gnome-shell", [
            "gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800"])
        session.wait_for(self._answers, "GNOME Shell's Eval", timeout=START_TIMEOUT,
                         process=self.process)

    def _answers(self):
        try:
            # Eval refuses until the extension has switched unsafe mode on.
            success, _ = self.bus.call_blocking(
                "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval", "s", ["true"])
            return bool(success)
        except dbus.exceptions.DBusException:
            return False

    def log_text(self):
        return self.session.log("gnome-shell")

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
        self.session.wait_for(lambda: self.eval(check) == [helper, host],
                              f"Shell to see the entries {check}", timeout=START_TIMEOUT)

    def close(self):
        self.session.close()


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
    """Runs the helper and waits as the hosts do; answers how many sounds were
    played meanwhile, by the helper or by Shell."""
    before = shell.session.sounds_played()
    status = shell.session.run_helper(BINARY, elements)
    assert status == (0, "delivered\n", ""), shell.log_text()
    time.sleep(HELD_AFTER_EXIT)
    return shell.session.sounds_played() - before


def shown(shell):
    """(application id, [(title, body as shown)]) of every source named Vesk."""
    sources = []
    for source in shell.eval(READ_NOTIFICATIONS):
        texts = []
        for n in source["notifications"]:
            body = n["body"]
            if n["markup"]:
                body = unescape_markup(body)
            texts.append((n["title"], body))
        sources.append((source["appId"], texts))
    return sources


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
    sources = shown(shell)
    assert len(sources) == 1, sources
    app_id, texts = sources[0]
    # With its entry the helper's notifications belong to it, not to the host.
    assert app_id == ("io.vesk.VeskNotifications" if helper_entry_installed else None)
    kept = PER_SOURCE[shell.major]
    # Where a replaced notification stands in the list is the Shell's choice.
    assert sorted(texts) == sorted(EXPECTED[-kept:])
    # One sound for the run, whichever interface: the helper plays it, and
    # tells Shell not to sound the freedesktop notifications itself.
    assert played == 1


@pytest.mark.parametrize("helper_entry_installed", [True, False],
                         ids=["application interface", "freedesktop interface"])
def test_replacement_by_identifier_reaches_across_runs(shell, helper_entry_installed):
    if not helper_entry_installed and installed_on_machine(HELPER_ENTRY):
        pytest.skip(f"{HELPER_ENTRY} is installed on this machine, so Shell finds it anyway")
    shell.eval(CLEAR_NOTIFICATIONS)
    shell.install_entries(helper=helper_entry_installed, host=False)
    deliver(shell, [{"id": "job", "title": "Started"}, {"id": "other", "title": "Other"}])
    deliver(shell, [{"id": "job", "title": "Finished"}])
    if helper_entry_installed:
        assert shown(shell) == [("io.vesk.VeskNotifications", [("Other", ""), ("Finished", "")])]
    else:
        # Shell 43 keeps a freedesktop notification replaced where it stood.
        assert [(app, sorted(texts)) for app, texts in shown(shell)] == [
            (None, [("Finished", ""), ("Other", "")])]
