"""The real Bluetooth stack inside the virtual machine: the system bus,
bluetoothd, and btvirt's virtual LE controllers on one shared air.

Everything here runs as root in the guest, whose root file system is the
host's, read-only, with fresh tmpfs on /run, /tmp and /var. Every wait has a
limit; every process started here is stopped here, by its own id."""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

from bluez_names import ADAPTER, ADVERTISING_MANAGER, BLUEZ, OBJECT_MANAGER, PROPERTIES

RESULTS = os.environ.get("VESK_REALSTACK_RESULTS", "/tmp")
STATE = "/run/vesk-stack"
STORAGE = "/var/lib/bluetooth"


def wait_until(predicate, what, limit, interval=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {limit:.0f} s waiting for {what}")
        time.sleep(interval)


def stop(process, sig=signal.SIGTERM, limit=10):
    """Ends a process that this module started; True if it was still running."""
    if process.poll() is not None:
        return False
    process.send_signal(sig)
    try:
        process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=limit)
    return True


def call(connection, path, interface, method, signature="", *args, timeout=10):
    """One method call on bluetoothd, with its signature spelled out (no
    proxies, so nothing is introspected behind the caller's back)."""
    return connection.call_blocking(BLUEZ, path, interface, method, signature, args,
                                    timeout=timeout)


def get_property(connection, path, interface, name):
    return call(connection, path, PROPERTIES, "Get", "ss", interface, name)


def set_property(connection, path, interface, name, value, timeout=10):
    call(connection, path, PROPERTIES, "Set", "ssv", interface, name, value, timeout=timeout)


def log_file(name):
    return open(os.path.join(RESULTS, name), "ab")


def btmon(name):
    """btmon writing RESULTS/<name> (btsnoop): the HCI traffic of every
    controller and bluetoothd's management commands and events, in the order
    the kernel saw them. Returned once the file is there, which btmon makes
    just before it opens the kernel's monitor channel."""
    path = os.path.join(RESULTS, name)
    if os.path.exists(path):
        os.remove(path)  # a scenario run again starts its own file
    process = subprocess.Popen(["btmon", "-w", path], stdout=subprocess.DEVNULL,
                               stderr=log_file("btmon.log"))
    wait_until(lambda: os.path.exists(path) or process.poll() is not None, "btmon", 10)
    if process.poll() is not None:
        raise RuntimeError("btmon ended at once; see btmon.log")
    return process


class SystemBus:
    """The machine's dbus-daemon --system, with Debian's own policy files,
    and this side's two connections to it.

    One GLib loop on a thread of its own serves every object the scenarios
    export (the desktop's agent); calls into bluetoothd block their own
    thread. Both connections are made before that loop starts and closed
    after it has stopped: a connection made or closed while the loop thread
    dispatches can crash the process (dbus-python and libdbus: seen as
    SIGABRT and SIGSEGV in the loop thread, and as a new connection whose
    incoming calls were never dispatched)."""

    SOCKET = "/run/dbus/system_bus_socket"
    ADDRESS = f"unix:path={SOCKET}"

    def __init__(self):
        os.makedirs("/run/dbus", exist_ok=True)
        os.makedirs("/var/lib/dbus", exist_ok=True)
        if not os.path.lexists("/var/run"):
            os.symlink("/run", "/var/run")
        subprocess.run(["dbus-uuidgen", "--ensure"], check=True, timeout=30)
        self.process = subprocess.Popen(
            ["dbus-daemon", "--system", "--nofork", "--nopidfile"],
            stdout=subprocess.DEVNULL, stderr=log_file("dbus-daemon.log"))
        wait_until(lambda: self._accepting() or self.process.poll() is not None,
                   "the system bus", 30)
        if self.process.poll() is not None:
            raise RuntimeError("dbus-daemon --system ended at once; see dbus-daemon.log")
        dbus.mainloop.glib.threads_init()
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        # Connections of our own: libdbus ends the process when the shared
        # system bus connection goes away, which closing the bus would do.
        self.connection = dbus.bus.BusConnection(self.ADDRESS)
        # The agent's: bluetoothd asks the agent while a phone's write, which
        # started the pairing, is still blocking on `connection`, and a
        # connection blocked in a call dispatches nothing else.
        self.agent_connection = dbus.bus.BusConnection(self.ADDRESS)
        self.loop = GLib.MainLoop()
        self.loop_thread = threading.Thread(target=self.loop.run, daemon=True)
        self.loop_thread.start()

    def _accepting(self):
        """Whether the bus takes connections. Its socket file is there from
        the daemon's bind(), a moment before its listen(): a connection in
        between is refused."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.SOCKET)
            except (FileNotFoundError, ConnectionRefusedError):
                return False
        return True

    def close(self):
        self.loop.quit()
        self.loop_thread.join(timeout=10)
        self.connection.close()
        self.agent_connection.close()
        stop(self.process)


class Bluetoothd:
    """One run of bluetoothd -n -d, its log in RESULTS/<name>.log.

    Each run starts with empty storage, so no phone is paired from before.

    The log reaches its file through a pipe that a thread of ours drains,
    never straight on the results share: a write there takes milliseconds
    under emulation, and bluetoothd writes a debug line between reading the
    security level of a new ATT channel and raising it for a paired phone
    (device_attach_att()). A phone's encryption with the stored key that
    completes in between makes the kernel refuse the raise (EINVAL), and
    bluetoothd then drops the channel and the link with it; the slow write
    made that window tens of milliseconds wide, where the phone's encryption
    lands whenever the machine is busy."""

    PIPE_SIZE = 1 << 20  # fs.pipe-max-size by default: bluetoothd never waits on the thread

    def __init__(self, bus, name, mtu=None):
        self.bus = bus
        os.makedirs(STATE, exist_ok=True)
        shutil.rmtree(STORAGE, ignore_errors=True)
        os.makedirs(STORAGE, mode=0o700)
        config = os.path.join(STATE, "main.conf")
        with open(config, "w") as f:
            if mtu is not None:
                f.write(f"[GATT]\nExchangeMTU = {mtu}\n")
        self.log_path = os.path.join(RESULTS, f"{name}.log")
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, self.PIPE_SIZE)
        try:
            self.process = subprocess.Popen(
                ["bluetoothd", "-n", "-d", "-f", config],
                stdout=subprocess.DEVNULL, stderr=writer)
        except BaseException:
            os.close(reader)
            raise
        finally:
            os.close(writer)
        self.log_copier = threading.Thread(target=self._copy_log, args=(reader,), daemon=True)
        self.log_copier.start()
        wait_until(lambda: bus.connection.name_has_owner(BLUEZ) or self.process.poll() is not None,
                   "bluetoothd on the bus", 30)
        if self.process.poll() is not None:
            self._log_kept()
            raise RuntimeError(f"bluetoothd ended at once; see {self.log_path}")

    def _copy_log(self, reader):
        """Until bluetoothd ends: the pipe's end is bluetoothd's end."""
        with open(reader, "rb", buffering=0) as pipe, open(self.log_path, "ab") as log:
            while chunk := pipe.read(1 << 16):
                log.write(chunk)
                log.flush()  # a machine stopped at its time limit keeps what came

    def _log_kept(self):
        self.log_copier.join(timeout=10)

    def objects(self):
        return call(self.bus.connection, "/", OBJECT_MANAGER, "GetManagedObjects")

    def adapters(self):
        """{'hci0': Adapter1 properties, ...} of the adapters bluetoothd offers now."""
        return {str(path).rsplit("/", 1)[1]: interfaces[ADAPTER]
                for path, interfaces in self.objects().items() if ADAPTER in interfaces}

    def adapter_property(self, adapter, interface, name):
        return get_property(self.bus.connection, f"/org/bluez/{adapter}", interface, name)

    def set_powered(self, adapter, powered):
        set_property(self.bus.connection, f"/org/bluez/{adapter}", ADAPTER, "Powered",
                     dbus.Boolean(powered), timeout=20)

    def power_all(self, adapters, limit=30):
        """Powers every adapter in `adapters` on. bluetoothd powers adapters on
        by itself when it starts (AutoEnable), and answers Busy to a second
        request while one is under way: only the outcome counts."""
        def powered():
            states = self.adapters()
            for adapter in adapters:
                if not bool(states.get(adapter, {}).get("Powered")):
                    try:
                        self.set_powered(adapter, True)
                    except dbus.DBusException as error:
                        if error.get_dbus_name() != "org.bluez.Error.Busy":
                            raise
                    return False
            return True
        wait_until(powered, f"{', '.join(adapters)} to be powered", limit)

    def active_advertisements(self, adapter):
        return int(self.adapter_property(adapter, ADVERTISING_MANAGER, "ActiveInstances"))

    def running(self):
        return self.process.poll() is None

    def terminate(self):
        """Stops bluetoothd as a package upgrade or `systemctl restart` does."""
        stop(self.process, signal.SIGTERM)
        self._log_kept()

    def kill(self):
        stop(self.process, signal.SIGKILL)
        self._log_kept()

    def close(self):
        stop(self.process, signal.SIGTERM)
        self._log_kept()


class Controllers:
    """btvirt's virtual LE controllers: hci0 for the helper, the rest for phones."""

    def __init__(self, count):
        self.count = count
        self.names = [f"hci{i}" for i in range(count)]
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["btvirt", f"-l{self.count}"], stdout=log_file("btvirt.log"),
            stderr=subprocess.STDOUT)

    def restart(self):
        stop(self.process)
        self.start()

    def close(self):
        if self.process is not None:
            stop(self.process)


def start_stack(bus, controllers, name, mtu=None, attempts=3, limit=20):
    """A bluetoothd that offers every controller, powered.

    Under emulation btvirt can miss the kernel's first reset timeout, and its
    controllers then never reach bluetoothd; a fresh btvirt has always cured
    that, so it is restarted (a few times at most) until bluetoothd offers
    them all."""
    bluetoothd = Bluetoothd(bus, name, mtu)
    try:
        if controllers.process is None:
            controllers.start()
        for attempt in range(attempts):
            try:
                wait_until(lambda: set(controllers.names) <= set(bluetoothd.adapters()),
                           f"bluetoothd to offer {', '.join(controllers.names)}", limit)
                break
            except AssertionError:
                if attempt == attempts - 1 or not bluetoothd.running():
                    raise
                print("btvirt's controllers did not all reach bluetoothd; restarting btvirt",
                      flush=True)
                controllers.restart()
        bluetoothd.power_all(controllers.names)
    except BaseException:
        # Nobody else holds it yet: left running, it would keep bluetoothd's
        # name from every later scenario's.
        bluetoothd.close()
        raise
    return bluetoothd
