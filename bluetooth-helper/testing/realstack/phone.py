"""A scripted phone: a BlueZ central on one of the machine's own controllers
(hci1, hci2), speaking to the helper's peripheral on hci0 through the same
bluetoothd over the shared virtual air. The enrollment logic is the one the
fake bluetoothd's phones run; only the transport is real here.

Also here: the pairing agent of the machine's desktop session, and a
listener on the raw HCI events of a phone's controller, which shows what is
on the air."""

import socket
import struct
import threading

import dbus
import dbus.service

import fake_phone
from bluez_names import (ADAPTER, AGENT, AGENT_MANAGER, CHARACTERISTIC, DEVICE, OBJECT_MANAGER,
                         PROPERTIES)
from fake_phone import GattError
from stack import call, get_property, wait_until

AGENT_PATH = "/io/vesk/testing/agent"
UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject"


class Agent(dbus.service.Object):
    """The pairing agent of the machine's desktop session (what a Bluetooth
    applet registers), NoInputNoOutput: it accepts every pairing it is asked
    about and records each call.

    It answers on the bus's agent connection (SystemBus.agent_connection),
    which nothing else blocks on."""

    def __init__(self, bus):
        self.calls = []
        self.bus = bus.agent_connection
        super().__init__(self.bus, AGENT_PATH)
        try:
            call(self.bus, "/org/bluez", AGENT_MANAGER, "RegisterAgent", "os", AGENT_PATH,
                 "NoInputNoOutput")
            call(self.bus, "/org/bluez", AGENT_MANAGER, "RequestDefaultAgent", "o", AGENT_PATH)
        except dbus.DBusException:
            self.remove_from_connection()  # the next scenario's agent needs the path
            raise

    def close(self):
        """Unregisters the agent and frees its path for the next; a second
        close does nothing."""
        if self.bus is None:
            return
        try:
            call(self.bus, "/org/bluez", AGENT_MANAGER, "UnregisterAgent", "o", AGENT_PATH)
        except dbus.DBusException:
            pass  # bluetoothd is gone, and the agent with it
        self.remove_from_connection()
        self.bus = None

    def _record(self, method, device=""):
        self.calls.append((method, str(device)))

    @dbus.service.method(AGENT)
    def Release(self):
        self._record("Release")

    @dbus.service.method(AGENT, in_signature="o")
    def RequestAuthorization(self, device):
        self._record("RequestAuthorization", device)

    @dbus.service.method(AGENT, in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        self._record("RequestConfirmation", device)

    @dbus.service.method(AGENT, in_signature="os")
    def AuthorizeService(self, device, uuid):
        self._record("AuthorizeService", device)

    @dbus.service.method(AGENT, in_signature="o", out_signature="s")
    def RequestPinCode(self, device):
        self._record("RequestPinCode", device)
        return "0000"

    @dbus.service.method(AGENT, in_signature="o", out_signature="u")
    def RequestPasskey(self, device):
        self._record("RequestPasskey", device)
        return dbus.UInt32(0)

    @dbus.service.method(AGENT, in_signature="ouq")
    def DisplayPasskey(self, device, passkey, entered):
        self._record("DisplayPasskey", device)

    @dbus.service.method(AGENT, in_signature="os")
    def DisplayPinCode(self, device, pincode):
        self._record("DisplayPinCode", device)

    @dbus.service.method(AGENT)
    def Cancel(self):
        self._record("Cancel")


def gatt_error(error):
    return GattError(error.get_dbus_name(), error.get_dbus_message())


class Phone(fake_phone.Phone):
    """A central on `adapter`. Reads and writes go through bluetoothd's GATT
    client (org.bluez.GattCharacteristic1), which negotiates the MTU, reads
    long values in parts, turns long writes into prepared writes, and pairs
    when the peripheral asks for encryption."""

    def __init__(self, connection, adapter):
        self.connection = connection
        self.adapter = adapter
        self.adapter_path = f"/org/bluez/{adapter}"
        self.device = None
        self._characteristics = {}

    def _adapter(self, method, signature="", *args):
        return call(self.connection, self.adapter_path, ADAPTER, method, signature, *args)

    def _objects(self):
        return call(self.connection, "/", OBJECT_MANAGER, "GetManagedObjects")

    def _device_property(self, name):
        return get_property(self.connection, self.device, DEVICE, name)

    # --- Discovery and connection ---

    def start_discovery(self, uuids=None):
        """Scans for LE advertisers: with `uuids`, only those that advertise one
        of them (a filtered discovery); without, the general discovery that a
        phone's list of nearby devices runs.

        Returns once the adapter says Discovering: the kernel passes on
        advertising reports only from then on, and drops those that arrive
        while the discovery is still starting."""
        criteria = {"Transport": "le", "UUIDs": dbus.Array(uuids, "s")} if uuids else {}
        self._adapter("SetDiscoveryFilter", "a{sv}", criteria)
        self._adapter("StartDiscovery")
        wait_until(lambda: bool(get_property(self.connection, self.adapter_path, ADAPTER,
                                             "Discovering")),
                   f"{self.adapter} to be discovering", 10)

    def stop_discovery(self):
        try:
            self._adapter("StopDiscovery")
        except dbus.DBusException:
            pass  # not discovering any more (a connection can end it)

    def found(self, address):
        """The device object of `address` under this phone's adapter, or None."""
        for path, interfaces in self._objects().items():
            device = interfaces.get(DEVICE)
            if (device is not None and str(path).startswith(self.adapter_path + "/")
                    and str(device.get("Address", "")).upper() == address.upper()):
                return str(path)
        return None

    def find(self, address, limit):
        # Every look is a whole GetManagedObjects of bluetoothd: not too often.
        self.device = wait_until(lambda: self.found(address), f"{self.adapter} to see {address}",
                                 limit, interval=0.2)
        return self.device

    def device_properties(self):
        return call(self.connection, self.device, PROPERTIES, "GetAll", "s", DEVICE)

    def connect(self, limit=30, attempts=2):
        """Connects and waits until bluetoothd has discovered the services.

        A paired phone encrypts the new link with the stored key at once. If
        that completes while the Mac's bluetoothd is between reading the new
        ATT channel's security level and raising it, the kernel refuses the
        raise and bluetoothd drops the channel, and the link goes with it (see
        stack.Bluetoothd): the services are never resolved on that link. Like
        a phone's app after an unexpected disconnection, this one connects
        again."""
        for attempt in range(attempts):
            call(self.connection, self.device, DEVICE, "Connect", timeout=limit)
            try:
                wait_until(lambda: bool(self._device_property("ServicesResolved")),
                           "the services to be resolved", limit / 2)
                break
            except AssertionError:
                if attempt == attempts - 1:
                    raise
                print(f"{self.adapter}: services not resolved; connecting again", flush=True)
                self.disconnect()
        self._characteristics = {
            str(interfaces[CHARACTERISTIC]["UUID"]).lower(): str(path)
            for path, interfaces in self._objects().items()
            if CHARACTERISTIC in interfaces and str(path).startswith(self.device + "/")}

    def connected(self):
        return bool(self._device_property("Connected"))

    def disconnect(self, limit=20):
        if self.device is None:
            return
        try:
            call(self.connection, self.device, DEVICE, "Disconnect", timeout=limit)
            wait_until(lambda: not self.connected(), "the phone to disconnect", limit)
        except dbus.DBusException:
            pass  # bluetoothd or the device is gone already

    def paired(self):
        """Whether bluetoothd holds this phone paired with the Mac. A device
        that is gone is not paired: after a failed pairing the link drops and
        bluetoothd removes the device object, which BlueZ 5.66 does a moment
        after it has answered the phone's write and 5.82 before it (it never
        answers that write)."""
        try:
            return bool(self._device_property("Paired"))
        except dbus.DBusException as error:
            if error.get_dbus_name() == UNKNOWN_OBJECT:
                return False
            raise

    # --- GATT, as fake_phone.Phone offers it ---

    def _characteristic(self, uuid):
        path = self._characteristics.get(uuid.lower())
        if path is None:
            raise GattError("org.bluez.Error.NotFound", f"no characteristic {uuid}")
        return path

    def mtu(self, uuid):
        return int(get_property(self.connection, self._characteristic(uuid), CHARACTERISTIC,
                                "MTU"))

    def read(self, uuid, offset=0):
        options = {"offset": dbus.UInt16(offset)} if offset else {}
        try:
            value = call(self.connection, self._characteristic(uuid), CHARACTERISTIC,
                         "ReadValue", "a{sv}", options, timeout=40)
        except dbus.DBusException as error:
            raise gatt_error(error) from None
        return bytes(value)

    def read_long(self, uuid):
        # bluetoothd's client already reads a long value in parts (Read Blob).
        return self.read(uuid)

    def write(self, uuid, value, offset=0):
        options = {"type": "request"}
        if offset:
            options["offset"] = dbus.UInt16(offset)
        try:
            call(self.connection, self._characteristic(uuid), CHARACTERISTIC, "WriteValue",
                 "aya{sv}", dbus.ByteArray(bytes(value)), options, timeout=40)
        except dbus.DBusException as error:
            raise gatt_error(error) from None


# --- The air --------------------------------------------------------------

SOL_HCI = 0
HCI_FILTER = 2
HCI_EVENT_PKT = 0x04
LE_META_EVENT = 0x3E
LE_ADVERTISING_REPORT = 0x02
LE_EXTENDED_ADVERTISING_REPORT = 0x0D
SCAN_RESPONSE_TYPE = 0x04  # legacy report: SCAN_RSP
EXTENDED_SCAN_RESPONSE_BIT = 0x08


def address_text(raw):
    return ":".join(f"{b:02X}" for b in reversed(raw))


def parse_reports(event):
    """(address, is_scan_response, data) for each report in one LE meta event."""
    subevent, body = event[0], event[1:]
    reports = []
    if subevent == LE_ADVERTISING_REPORT:
        count, i = body[0], 1
        for _ in range(count):
            kind, address, length = body[i], body[i + 2:i + 8], body[i + 8]
            data = body[i + 9:i + 9 + length]
            reports.append((address_text(address), kind == SCAN_RESPONSE_TYPE, bytes(data)))
            i += 9 + length + 1
    elif subevent == LE_EXTENDED_ADVERTISING_REPORT:
        count, i = body[0], 1
        for _ in range(count):
            kind = struct.unpack_from("<H", body, i)[0]
            address = body[i + 3:i + 9]
            length = body[i + 23]
            data = body[i + 24:i + 24 + length]
            reports.append((address_text(address), bool(kind & EXTENDED_SCAN_RESPONSE_BIT),
                            bytes(data)))
            i += 24 + length
    return reports


class Air:
    """What one controller hears: the advertising data and scan responses of
    each advertiser, raw, from the controller's own HCI events (a raw HCI
    socket gets a copy of every event while bluetoothd drives the controller)."""

    def __init__(self, adapter):
        index = int(adapter[len("hci"):])
        self.socket = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI)
        self.socket.bind((index,))
        # The kernel's HCI filter: type mask, event mask (two words), opcode,
        # padded to its whole size (the kernel refuses a shorter one).
        self.socket.setsockopt(SOL_HCI, HCI_FILTER, struct.pack(
            "<IIIHxx", 1 << HCI_EVENT_PKT, 0, 1 << (LE_META_EVENT - 32), 0))
        self.socket.settimeout(0.2)
        self.heard = {}  # address -> {"advertising": set of data, "scan response": set}
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._listen, daemon=True)
        self.thread.start()

    def _listen(self):
        while self.running:
            try:
                packet = self.socket.recv(300)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(packet) < 3 or packet[0] != HCI_EVENT_PKT or packet[1] != LE_META_EVENT:
                continue
            try:
                reports = parse_reports(packet[3:3 + packet[2]])
            except (IndexError, struct.error):
                continue
            with self.lock:
                for address, scan_response, data in reports:
                    kinds = self.heard.setdefault(address, {"advertising": set(),
                                                            "scan response": set()})
                    kinds["scan response" if scan_response else "advertising"].add(data)

    def of(self, address):
        """{"advertising": [...], "scan response": [...]} heard from `address`."""
        with self.lock:
            kinds = self.heard.get(address.upper(), {"advertising": set(), "scan response": set()})
            return {kind: sorted(data) for kind, data in kinds.items()}

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.socket.close()
