"""A scripted phone: one remote central that reads and writes the registered
app's characteristics the way bluetoothd forwards them (options, MTU, long
values, pairing before encrypted access), sees what bluetoothd makes of the
app's errors as ATT codes, and runs a whole enrollment."""

import dbus

from bluez_names import CHARACTERISTIC, device_path
from enrollment_wire import (INFO_UUID, REQUEST_UUID, RESPONSE_UUID, Assembly, decode_page,
                             encode_request)

DEFAULT_MTU = 185  # what a current iPhone negotiates
MINIMUM_MTU = 23  # ATT's own minimum
MAXIMUM_MTU = 517
MAX_ATTRIBUTE = 512  # bluetoothd caps a value at this

# The ATT codes bluetoothd makes of an app's error names.
ATT_FOR_ERROR = {
    "org.bluez.Error.InvalidValueLength": 0x0D,
    "org.bluez.Error.NotAuthorized": 0x08,
    "org.bluez.Error.InvalidOffset": 0x07,
    "org.bluez.Error.NotSupported": 0x06,
}
ATT_UNLIKELY_ERROR = 0x0E


def att_code(name, message, writing):
    """What the phone sees of an error the app answered with."""
    if name in ATT_FOR_ERROR:
        return ATT_FOR_ERROR[name]
    if name == "org.bluez.Error.NotPermitted":
        return 0x03 if writing else 0x02
    if name == "org.bluez.Error.Failed":
        try:
            code = int(message, 16)
        except (TypeError, ValueError):
            return 0x80
        return code if 0x80 <= code <= 0x9F else 0x80
    return ATT_UNLIKELY_ERROR


class GattError(Exception):
    def __init__(self, name, message="", att=None):
        super().__init__(f"{name}: {message}")
        self.name = name
        self.att = att


class Phone:
    """One remote central, speaking through bluetoothd to the registered app.

    `daemon` is the fake bluetoothd (fake_bluetoothd.Daemon): the phone uses
    its `bus`, `application()`, `phone_settings(number)`, `pair(number)` and
    `record(...)`. Its calls block, so it runs on a worker thread
    (`Daemon.phone_action`), never on the daemon's main loop."""

    def __init__(self, daemon, number):
        self.daemon = daemon
        self.number = number
        self.device = device_path(number, daemon.adapter_path)

    @property
    def mtu(self):
        return self.daemon.phone_settings(self.number)["mtu"]

    def _options(self, offset):
        options = {"device": dbus.ObjectPath(self.device), "mtu": dbus.UInt16(self.mtu),
                   "link": "LE"}
        if offset:
            options["offset"] = dbus.UInt16(offset)
        return dbus.Dictionary(options, signature="sv")

    def _characteristic(self, uuid, access):
        app = self.daemon.application()
        if app is None:
            raise GattError("org.bluez.Error.NotConnected", "no application registered")
        path = app["characteristics"].get(uuid.lower())
        if path is None:
            raise GattError("org.bluez.Error.NotFound", f"no characteristic {uuid}")
        flags = app["flags"][uuid.lower()]
        if any(f"{kind}-{access}" in flags
               for kind in ("encrypt", "encrypt-authenticated", "secure")):
            # The link must be encrypted: bluetoothd answers 0x0F, the phone
            # pairs, and only then does the access reach the app.
            self.daemon.pair(self.number)
        return self.daemon.bus.get_object(app["sender"], path, introspect=False)

    def _call(self, uuid, access, method, *args):
        try:
            return getattr(self._characteristic(uuid, access), method)(
                *args, dbus_interface=CHARACTERISTIC, timeout=30)
        except dbus.DBusException as error:
            name, message = error.get_dbus_name(), error.get_dbus_message()
            raise GattError(name, message, att_code(name, message, access == "write")) from None

    def read(self, uuid, offset=0):
        """One ATT Read (offset 0) or Read Blob: at most MTU-1 bytes come back."""
        if offset > MAX_ATTRIBUTE:
            raise GattError("org.bluez.Error.InvalidOffset", "beyond the attribute limit", 0x07)
        value = self._call(uuid, "read", "ReadValue", self._options(offset))
        return bytes(value)[: self.mtu - 1]

    def read_long(self, uuid):
        value = b""
        while True:
            part = self.read(uuid, len(value))
            value += part
            if len(part) < self.mtu - 1 or len(value) >= MAX_ATTRIBUTE:
                return value

    def write(self, uuid, value, offset=0):
        """A write request, or a long write where the value does not fit one
        (MTU-3 bytes): bluetoothd joins the prepared parts and hands the app
        one WriteValue with the start offset, none when it is 0."""
        if offset > MAX_ATTRIBUTE:
            raise GattError("org.bluez.Error.InvalidOffset", "beyond the attribute limit", 0x07)
        if offset + len(value) > MAX_ATTRIBUTE:
            raise GattError("org.bluez.Error.InvalidValueLength", "beyond the attribute limit",
                            0x0D)
        if offset or len(value) > self.mtu - 3:
            self.daemon.record("prepared write", device=self.device, offset=offset,
                               length=len(value))
        self._call(uuid, "write", "WriteValue", dbus.ByteArray(bytes(value)),
                   self._options(offset))

    def enroll(self, code):
        """Reads info, pages through the link and reports completion."""
        info = self.read_long(INFO_UUID)
        assembly = Assembly()
        offset, pages, done = 0, 0, False
        while not done:
            self.write(REQUEST_UUID, encode_request(code, offset))
            page = decode_page(self.read_long(RESPONSE_UUID))
            pages += 1
            done = assembly.append(page)
            offset = len(assembly.data)
        self.write(REQUEST_UUID, encode_request(code, assembly.total, True))
        return {"info": info.decode("utf-8"), "link": assembly.data.decode("utf-8"),
                "pages": pages}
