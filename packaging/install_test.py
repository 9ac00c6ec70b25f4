"""`cmake --install` of the build tree into a staging folder: exactly the three
helpers and the fan helper's polkit action, whose exec path names the installed
helper for whatever prefix the install was given."""

import os
import subprocess

import pytest

import installed_tree

BUILD = os.environ["VESK_BUILD_DIR"]
CMAKE = os.environ["VESK_CMAKE"]


def install(destdir, prefix):
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], check=True,
                   capture_output=True, timeout=120, env={**os.environ, "DESTDIR": str(destdir)})


@pytest.mark.parametrize("prefix", [
    "/usr",
    "/opt/vesk",
    "/usr/",
    "/opt/R&D <tools>",
], ids=["system", "other prefix", "trailing slash", "XML characters"])
def test_install_puts_exactly_the_helpers_and_the_action_in_place(tmp_path, prefix):
    install(tmp_path, prefix)
    files, folders, other = installed_tree.installed_tree(tmp_path)
    expected = installed_tree.expected_files(prefix)
    assert files == expected
    assert folders == installed_tree.directories_of(expected)
    assert other == set()


@pytest.mark.parametrize("prefix, exec_path", [
    ("/usr", "/usr/libexec/vesk/vesk-fan-helper"),
    ("/opt/vesk", "/opt/vesk/libexec/vesk/vesk-fan-helper"),
    ("/usr/", "/usr/libexec/vesk/vesk-fan-helper"),
    ("/opt/R&D <tools>", "/opt/R&D <tools>/libexec/vesk/vesk-fan-helper"),
], ids=["system", "other prefix", "trailing slash", "XML characters"])
def test_action_names_the_installed_helper(tmp_path, prefix, exec_path):
    install(tmp_path, prefix)
    policy = (tmp_path / prefix.strip("/") / installed_tree.POLICY).read_bytes()
    action = installed_tree.action_of(policy)
    assert action == {
        "description": "Change the fan speeds",
        "message": "Authentication is required to change the fan speeds",
        "defaults": {"allow_any": "no", "allow_inactive": "no",
                     "allow_active": "auth_admin_keep"},
        "exec_path": exec_path,
    }
    # DESTDIR only stages the files: the host and polkit see the prefix alone.
    assert str(tmp_path).encode() not in policy


@pytest.mark.parametrize("text, error", [
    (b"<policyconfig><action id='io.vesk.fan-helper'>", "not well-formed"),
    (b"<policyconfig><action id='other'/></policyconfig>", "exactly the action"),
    (b"<policyconfig><action id='io.vesk.fan-helper'/></policyconfig>", "0 org.freedesktop"),
], ids=["truncated", "other action", "no exec path"])
def test_a_broken_policy_is_reported(text, error):
    with pytest.raises(ValueError, match=error):
        installed_tree.action_of(text)


@pytest.mark.parametrize("prefix", [
    "/usr",
    "/opt/R&D <tools>",
    '/opt/a "quoted" $HOME `x`',
], ids=["system", "XML characters", "shell characters"])
def test_notification_entry_starts_the_installed_helper(tmp_path, prefix):
    from gi.repository import GLib
    install(tmp_path, prefix)
    keys = GLib.KeyFile()
    keys.load_from_file(str(tmp_path / prefix.strip("/") / installed_tree.DESKTOP_ENTRY),
                        GLib.KeyFileFlags.NONE)
    group = "Desktop Entry"
    # GNOME files the helper's notifications under this entry's name; the
    # entry itself stays out of menus.
    assert keys.get_string(group, "Name") == "Vesk"
    assert keys.get_boolean(group, "NoDisplay") is True
    _, argv = GLib.shell_parse_argv(keys.get_string(group, "Exec"))
    assert argv == [f"{prefix.rstrip('/')}/libexec/vesk/VeskNotifications"]


@pytest.mark.parametrize("prefix, refusal", [
    ("/opt/100%", "cannot name a path with a %"),
    # A line break would split Exec over two lines, which GLib refuses.
    ("/opt/two\nlines", "cannot name a path with a line break"),
    ("/opt/two\rlines", "cannot name a path with a line break"),
], ids=["percent", "newline", "carriage return"])
def test_a_prefix_the_notification_entry_cannot_name_fails_the_install(tmp_path, prefix, refusal):
    result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "DESTDIR": str(tmp_path)})
    assert result.returncode != 0
    # CMake wraps the message's lines.
    assert refusal in " ".join(result.stderr.split())
    assert not list(tmp_path.rglob("*.desktop"))
