"""Fixtures of the real-stack scenarios, run inside the virtual machine (vm.py):
one system bus and one btvirt for the whole run, a fresh bluetoothd for every
scenario, the helper as an unprivileged user, and the phones."""

import os
import queue
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# bluez_fixture, bluez_names, fake_phone, enrollment_wire, advertising
sys.path.insert(0, os.path.dirname(HERE))

import bluez_fixture  # noqa: E402
import phone as phones  # noqa: E402
import stack  # noqa: E402

# The helper takes hci0, the first adapter by number; phones are the rest.
PHONE_ADAPTERS = ["hci1", "hci2"]
NOBODY = 65534


def pytest_addoption(parser):
    parser.addoption("--dbus-monitor", action="store_true",
                     help="record the system bus of each scenario in <scenario>.dbus.log")
    parser.addoption("--btmon", action="store_true",
                     help="record every controller's HCI traffic and bluetoothd's management "
                          "commands and events of each scenario in <scenario>.btsnoop "
                          "(read it with btmon -r)")


def pytest_configure(config):
    if "VESK_REALSTACK_RESULTS" not in os.environ:
        raise pytest.UsageError("these scenarios run inside the machine that vm.py starts")


@pytest.fixture(scope="session")
def system_bus():
    bus = stack.SystemBus()
    yield bus
    bus.close()


@pytest.fixture(scope="session")
def controllers():
    virtual = stack.Controllers(1 + len(PHONE_ADAPTERS))
    yield virtual
    virtual.close()


class Helper(bluez_fixture.Helper):
    """VeskBluetooth run by an ordinary user of the machine's system bus, as
    a desktop session would; its output lines arrive on a queue."""

    def __init__(self, *arguments):  # starts its own process instead of the base's
        environment = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent"}
        environment.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             os.environ["VESK_BLUETOOTH"], *arguments],
            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()


class World:
    """What one scenario started, stopped in reverse order afterwards."""

    def __init__(self, system_bus, controllers, name):
        self.bus = system_bus
        self.controllers = controllers
        self.name = name
        self.bluetoothd = None
        self.agent = None
        self.started = []

    def start_bluetoothd(self, mtu=None, agent=True):
        """A fresh bluetoothd with every controller powered, and, unless
        `agent` is false, the desktop session's pairing agent."""
        self.bluetoothd = stack.start_stack(self.bus, self.controllers, self.name, mtu)
        self.started.append(self.bluetoothd)
        if agent:
            if self.agent is not None:
                self.agent.close()  # one agent object on the bus's path at a time
            self.agent = phones.Agent(self.bus)
            self.started.append(self.agent)
        return self.bluetoothd

    def phone(self, adapter="hci1"):
        # Nothing to undo: stopping bluetoothd ends the phone's connections,
        # and the next one starts with empty storage.
        return phones.Phone(self.bus.connection, adapter)

    def air(self, adapter="hci1"):
        a = phones.Air(adapter)
        self.started.append(a)
        return a

    def helper(self, *arguments):
        h = Helper(*arguments)
        self.started.append(h)
        return h

    def close(self):
        for thing in reversed(self.started):
            try:
                thing.close()
            except Exception as error:  # a closing step must not hide the others
                print(f"closing {thing!r}: {error}", file=sys.stderr)


@pytest.fixture
def world(system_bus, controllers, request):
    name = request.node.name.replace("/", "_").replace(" ", "_")
    monitors = []
    if request.config.getoption("--dbus-monitor"):
        monitors.append(subprocess.Popen(["dbus-monitor", "--system"],
                                         stdout=stack.log_file(f"{name}.dbus.log"),
                                         stderr=subprocess.STDOUT))
    if request.config.getoption("--btmon"):
        monitors.append(stack.btmon(f"{name}.btsnoop"))
    w = World(system_bus, controllers, name)
    yield w
    w.close()
    for monitor in monitors:
        stack.stop(monitor)
