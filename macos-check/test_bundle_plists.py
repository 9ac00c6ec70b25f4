"""The Info.plist templates of the macOS app bundles.

CMake fills each ${VARIABLE} of a template when it builds the bundle and
silently leaves an unknown one empty, so a misspelt variable would ship a
bundle without its identity. These tests fill the templates the same way,
refusing any variable CMake does not provide, and read the result as a
property list.
"""
import pathlib
import plistlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# What CMake provides to MACOSX_BUNDLE_INFO_PLIST templates (from the target's
# MACOSX_BUNDLE_* properties), plus the deployment target variable.
PROVIDED = {
    "MACOSX_BUNDLE_EXECUTABLE_NAME": "Program",
    "MACOSX_BUNDLE_GUI_IDENTIFIER": "io.vesk.Program",
    "MACOSX_BUNDLE_BUNDLE_NAME": "Program",
    "MACOSX_BUNDLE_BUNDLE_VERSION": "1",
    "MACOSX_BUNDLE_SHORT_VERSION_STRING": "1.0",
    "CMAKE_OSX_DEPLOYMENT_TARGET": "11.0",
}

TEMPLATES = {
    "VeskBluetooth": ROOT / "bluetooth-helper/platform/macos/Info.plist.in",
    "VeskNotifications": ROOT / "notifications-helper/platform/macos_Info.plist.in",
}


def filled(template: pathlib.Path) -> dict:
    text = template.read_text(encoding="utf-8")
    unknown = set(re.findall(r"\$\{(\w+)\}", text)) - PROVIDED.keys()
    assert not unknown, f"{template.name}: variables CMake does not provide: {sorted(unknown)}"
    text = re.sub(r"\$\{(\w+)\}", lambda m: PROVIDED[m.group(1)], text)
    return plistlib.loads(text.encode("utf-8"))


@pytest.mark.parametrize("program", sorted(TEMPLATES))
def test_bundle_identity_is_an_agent_application(program):
    info = filled(TEMPLATES[program])
    assert info["CFBundleExecutable"] == "Program"
    assert info["CFBundleIdentifier"] == "io.vesk.Program"
    assert info["CFBundlePackageType"] == "APPL"
    assert info["LSMinimumSystemVersion"] == "11.0"
    # No Dock icon even before the program sets its activation policy.
    assert info["LSUIElement"] is True


def test_bluetooth_bundle_explains_its_use_of_bluetooth():
    info = filled(TEMPLATES["VeskBluetooth"])
    assert info["NSBluetoothAlwaysUsageDescription"].strip()


def test_notifications_bundle_asks_for_no_bluetooth():
    assert "NSBluetoothAlwaysUsageDescription" not in filled(TEMPLATES["VeskNotifications"])
