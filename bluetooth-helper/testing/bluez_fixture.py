"""Process-level fixtures: a private system bus, the fake bluetoothd on it, and
VeskBluetooth pointed at it. Every wait has a limit; everything started here
is stopped here, by its own process id."""

import base64
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus

import fake_bluetoothd

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# The bus and the fake die with the test run, even one killed outright (a
# timeout, an interrupt) before its fixtures could stop them.
WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"]
LIMIT = 20.0  # seconds any single step may take before the test fails


def wait_until(predicate, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


class PrivateBus:
    """A dbus-daemon of our own, standing in for the system bus."""

    def __init__(self, config="private_bus.conf", connect=True):
        self.directory = tempfile.TemporaryDirectory(prefix="vesk-bus-")
        self.address = f"unix:path={self.directory.name}/system_bus_socket"
        self.process = subprocess.Popen(
            [*WITH_PARENT, "dbus-daemon", "--nofork", f"--config-file={os.path.join(HERE, config)}",
             f"--address={self.address}", "--print-address"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("unix:"):
            stop(self.process)
            raise RuntimeError("dbus-daemon did not start")
        self.connection = None
        if connect:
            try:
                self.connection = dbus.bus.BusConnection(self.address)
            except dbus.DBusException:
                self.close()
                raise

    def pause(self):
        """Stops the daemon in its tracks: connections hang, nothing is answered."""
        self.process.send_signal(signal.SIGSTOP)

    def close(self):
        if self.connection is not None:
            self.connection.close()
        self.process.send_signal(signal.SIGCONT)
        stop(self.process)
        self.directory.cleanup()


class Bluetoothd:
    """The fake bluetoothd, and through it the phones."""

    def __init__(self, bus, *options):
        self.bus = bus
        self.process = subprocess.Popen(
            [*WITH_PARENT, PYTHON, os.path.join(HERE, "fake_bluetoothd.py"), "--address", bus.address,
             "serve", *options],
            stdout=subprocess.DEVNULL, stderr=sys.stderr)
        try:
            wait_until(lambda: self.bus.connection.name_has_owner(fake_bluetoothd.CONTROL_NAME),
                       "the fake bluetoothd")
        except BaseException:
            stop(self.process)
            raise
        self.control = dbus.Interface(
            bus.connection.get_object(fake_bluetoothd.CONTROL_NAME, fake_bluetoothd.CONTROL_PATH,
                                      introspect=False),
            fake_bluetoothd.CONTROL_IFACE)

    def pause(self):
        """Stops the fake in its tracks: it answers nothing until closed."""
        self.process.send_signal(signal.SIGSTOP)

    def close(self):
        self.process.send_signal(signal.SIGCONT)
        stop(self.process)

    def state(self):
        return json.loads(self.control.State())

    def events(self):
        return [entry["what"] for entry in self.state()["log"]]

    def set_powered(self, powered):
        self.control.SetPowered(powered)

    def refuse(self, what):
        self.control.SetRefusal(what, True)

    def _phone(self, method, *args):
        return json.loads(getattr(self.control, method)(*args, timeout=LIMIT * 3))

    def enroll(self, code, phone=1):
        return self._phone("Enroll", dbus.UInt32(phone), code)

    def write(self, uuid, value, phone=1, offset=0):
        return self._phone("Write", dbus.UInt32(phone), uuid, dbus.ByteArray(value),
                           dbus.UInt16(offset))

    def read(self, uuid, phone=1, offset=0):
        answer = self._phone("Read", dbus.UInt32(phone), uuid, dbus.UInt16(offset))
        if answer["ok"]:
            answer["value"] = base64.b64decode(answer["value"])
        return answer


class Helper:
    """One run of VeskBluetooth; its output lines arrive on a queue."""

    def __init__(self, bus_address, *arguments, wrapper=()):
        """`wrapper` runs the helper: a command that ends by executing its arguments."""
        environment = dict(os.environ)
        environment.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        if bus_address is not None:
            environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address
        self.process = subprocess.Popen(
            [*wrapper, os.environ["VESK_BLUETOOTH"], *arguments], env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_errors(self):
        self.stderr = self.process.stderr.read()

    def send(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def close_input(self):
        self.process.stdin.close()

    def register(self, link, name="Test Mac"):
        self.send(json.dumps({"name": name, "link": link}))

    def next_line(self, limit=LIMIT):
        """The next output line, or None at the end of output."""
        try:
            line = self.lines.get(timeout=limit)
        except queue.Empty:
            raise AssertionError("the helper wrote nothing in time") from None
        if line is None:
            return None
        assert line.endswith(b"\n") and line.count(b"\n") == 1
        return line[:-1].decode()

    def next_event(self, limit=LIMIT):
        line = self.next_line(limit)
        assert line is not None, "the helper ended without a line"
        return json.loads(line)

    def wait(self, limit=LIMIT):
        return self.process.wait(timeout=limit)

    def errors(self):
        """Everything written on standard error, once the process has ended."""
        self._error_reader.join(timeout=LIMIT)
        return self.stderr

    def close(self):
        stop(self.process)
