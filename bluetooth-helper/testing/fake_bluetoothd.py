#!/usr/bin/python3
"""A stand-in for bluetoothd on a private bus, with a simulated phone.

It owns `org.bluez` and offers what VeskBluetooth depends on: the adapter
/org/bluez/hci0 with `Powered`, GattManager1 (which reads the caller's objects
with GetManagedObjects before it answers, as bluetoothd does) and
LEAdvertisingManager1 (which reads the advertisement's properties). A phone
acts through it the way bluetoothd forwards a remote central: ReadValue and
WriteValue with the options `device`, `mtu`, `link` and `offset` (only when it
is not 0), answers cut to MTU-1 bytes, long values read in parts by offset.

The controls live on a second name, io.vesk.Testing.Bluetoothd, at
/io/vesk/testing/bluetoothd (interface io.vesk.Testing.Bluetoothd1), so they
still answer while `org.bluez` is dropped.

    fake_bluetoothd.py [--address A] serve [--unpowered] [--no-adapter] ...
    fake_bluetoothd.py enroll CODE [--phone N]      # a whole enrollment; prints the link
    fake_bluetoothd.py ctl METHOD [ARG...]           # any control, e.g. ctl SetPowered false
The bus is --address, else $DBUS_SYSTEM_BUS_ADDRESS.
"""

import argparse
import base64
import json
import os
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
CONTROL_NAME = "io.vesk.Testing.Bluetoothd"
CONTROL_PATH = "/io/vesk/testing/bluetoothd"
CONTROL_IFACE = "io.vesk.Testing.Bluetoothd1"
ADAPTER_PATH = "/org/bluez/hci0"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
GATT_MANAGER = "org.bluez.GattManager1"
ADVERTISING_MANAGER = "org.bluez.LEAdvertisingManager1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"

# The enrollment service's identifiers and limits, as the phone app knows them.
SERVICE_UUID = "9da3e540-df89-4ef5-b9e1-91a973b47f10"
INFO_UUID = "9da3e541-df89-4ef5-b9e1-91a973b47f10"
REQUEST_UUID = "9da3e542-df89-4ef5-b9e1-91a973b47f10"
RESPONSE_UUID = "9da3e543-df89-4ef5-b9e1-91a973b47f10"
PAGE_SIZE = 192
MAXIMUM_SIZE = 16384

DEFAULT_MTU = 185  # what a current iPhone negotiates
MAX_ATTRIBUTE = 512  # bluetoothd caps a value at this


def device_path(number):
    return f"{ADAPTER_PATH}/dev_AA_BB_CC_DD_EE_{int(number):02X}"


class Malformed(Exception):
    """A page that the receiver's reassembly refuses."""


class Assembly:
    """The receiving side's reassembly of a payload from pages."""

    def __init__(self, data=b""):
        self.data = bytes(data)
        self.total = None

    def append(self, page):
        total, offset, data = page["total"], page["offset"], page["data"]
        if not 1 <= total <= MAXIMUM_SIZE:
            raise Malformed("total out of range")
        if self.total is not None and total != self.total:
            raise Malformed("total changed")
        if offset != len(self.data):
            raise Malformed("page does not continue the data")
        if not data:
            raise Malformed("empty page")
        remainder = total - offset
        if remainder >= PAGE_SIZE:
            if len(data) != PAGE_SIZE:
                raise Malformed("short page before the end")
        elif total < offset or len(data) != remainder:
            raise Malformed("last page of the wrong length")
        self.total = total
        self.data += data
        return len(self.data) == total


def decode_page(raw):
    document = json.loads(raw.decode("utf-8"))
    for key in ("offset", "total"):
        if type(document.get(key)) is not int:
            raise Malformed(f"{key} is not an integer")
    if not isinstance(document.get("data"), str):
        raise Malformed("data is not a string")
    return {
        "offset": document["offset"],
        "total": document["total"],
        "data": base64.b64decode(document["data"], validate=True),
    }


def encode_request(code, offset, complete=False):
    return json.dumps({"code": code, "offset": offset, "complete": complete},
                      separators=(",", ":")).encode()


class GattError(Exception):
    def __init__(self, name, message=""):
        super().__init__(f"{name}: {message}")
        self.name = name


class Phone:
    """One remote central, speaking through bluetoothd to the registered app."""

    def __init__(self, daemon, device, mtu=DEFAULT_MTU):
        self.daemon = daemon
        self.device = device
        self.mtu = mtu

    def _options(self, offset):
        options = {"device": dbus.ObjectPath(self.device), "mtu": dbus.UInt16(self.mtu),
                   "link": "LE"}
        if offset:
            options["offset"] = dbus.UInt16(offset)
        return dbus.Dictionary(options, signature="sv")

    def _characteristic(self, uuid):
        app = self.daemon.application()
        if app is None:
            raise GattError("org.bluez.Error.NotConnected", "no application registered")
        path = app["characteristics"].get(uuid.lower())
        if path is None:
            raise GattError("org.bluez.Error.NotFound", f"no characteristic {uuid}")
        return self.daemon.bus.get_object(app["sender"], path, introspect=False)

    def read(self, uuid, offset=0):
        """One ATT Read (offset 0) or Read Blob: at most MTU-1 bytes come back."""
        if offset > MAX_ATTRIBUTE:
            raise GattError("org.bluez.Error.InvalidOffset", "beyond the attribute limit")
        try:
            value = self._characteristic(uuid).ReadValue(
                self._options(offset), dbus_interface=CHARACTERISTIC, timeout=30)
        except dbus.DBusException as error:
            raise GattError(error.get_dbus_name(), error.get_dbus_message()) from None
        return bytes(value)[: self.mtu - 1]

    def read_long(self, uuid):
        value = b""
        while True:
            part = self.read(uuid, len(value))
            value += part
            if len(part) < self.mtu - 1 or len(value) >= MAX_ATTRIBUTE:
                return value

    def write(self, uuid, value, offset=0):
        if offset > MAX_ATTRIBUTE:
            raise GattError("org.bluez.Error.InvalidOffset", "beyond the attribute limit")
        if offset + len(value) > MAX_ATTRIBUTE:
            raise GattError("org.bluez.Error.InvalidValueLength", "beyond the attribute limit")
        try:
            self._characteristic(uuid).WriteValue(
                dbus.ByteArray(bytes(value)), self._options(offset),
                dbus_interface=CHARACTERISTIC, timeout=30)
        except dbus.DBusException as error:
            raise GattError(error.get_dbus_name(), error.get_dbus_message()) from None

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


class Adapter(dbus.service.Object):
    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, ADAPTER_PATH)

    def properties(self):
        return {
            ADAPTER: {"Address": "00:11:22:33:44:55", "Name": "fake", "Alias": "fake",
                      "Powered": dbus.Boolean(self.daemon.powered),
                      "Discoverable": dbus.Boolean(False)},
            GATT_MANAGER: {},
            ADVERTISING_MANAGER: {"ActiveInstances": dbus.Byte(len(self.daemon.advertisements)),
                                  "SupportedInstances": dbus.Byte(5),
                                  "SupportedIncludes": dbus.Array(["tx-power", "appearance",
                                                                   "local-name"], "s")},
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.properties()[interface][name]
        except KeyError:
            raise dbus.DBusException("No such property", name="org.bluez.Error.InvalidArguments")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties().get(interface, {})

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        if interface == ADAPTER and name == "Powered":
            self.daemon.set_powered(bool(value))
            return
        raise dbus.DBusException("Read-only", name="org.bluez.Error.NotPermitted")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(GATT_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def RegisterApplication(self, root, options, sender, ok, fail):
        self.daemon.register_application(sender, str(root), ok, fail)

    @dbus.service.method(GATT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, root, sender):
        self.daemon.unregister_application(sender, str(root))

    @dbus.service.method(ADVERTISING_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def RegisterAdvertisement(self, path, options, sender, ok, fail):
        self.daemon.register_advertisement(sender, str(path), ok, fail)

    @dbus.service.method(ADVERTISING_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender):
        self.daemon.unregister_advertisement(sender, str(path))


class Root(dbus.service.Object):
    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, "/")

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        if self.daemon.adapter is None:
            return dbus.Dictionary({}, signature="oa{sa{sv}}")
        return {ADAPTER_PATH: self.daemon.adapter.properties()}

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


def unwrap(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Array, list)):
        return [unwrap(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): unwrap(v) for k, v in value.items()}
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    return value


class Control(dbus.service.Object):
    """What a test or a person at the keyboard can make the fake do."""

    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, CONTROL_PATH)

    @dbus.service.method(CONTROL_IFACE, out_signature="s")
    def State(self):
        return json.dumps(self.daemon.describe())

    @dbus.service.method(CONTROL_IFACE, in_signature="b")
    def SetPowered(self, powered):
        self.daemon.set_powered(bool(powered))

    @dbus.service.method(CONTROL_IFACE, in_signature="sb")
    def SetRefusal(self, what, refuse):
        if what not in self.daemon.refuse:
            raise dbus.DBusException(f"nothing called {what}",
                                     name="org.freedesktop.DBus.Error.InvalidArgs")
        self.daemon.refuse[what] = bool(refuse)

    @dbus.service.method(CONTROL_IFACE)
    def DropName(self):
        self.daemon.drop_name()

    @dbus.service.method(CONTROL_IFACE)
    def TakeName(self):
        self.daemon.take_name()

    @dbus.service.method(CONTROL_IFACE)
    def HandOver(self):
        self.daemon.hand_over()

    @dbus.service.method(CONTROL_IFACE)
    def RemoveAdapter(self):
        self.daemon.remove_adapter()

    @dbus.service.method(CONTROL_IFACE)
    def Quit(self):
        GLib.idle_add(self.daemon.loop.quit)

    # The phone's actions run on a worker thread, so the fake keeps serving
    # the helper's calls (and other controls) meanwhile. Each answers a JSON
    # object: {"ok": true, ...} or {"ok": false, "error": <D-Bus error name>}.

    @dbus.service.method(CONTROL_IFACE, in_signature="usq", out_signature="s",
                         async_callbacks=("ok", "fail"))
    def Read(self, phone, uuid, offset, ok, fail):
        self.daemon.phone_action(phone, lambda p: {
            "value": base64.b64encode(p.read(str(uuid), int(offset))).decode()}, ok)

    @dbus.service.method(CONTROL_IFACE, in_signature="us", out_signature="s",
                         async_callbacks=("ok", "fail"))
    def ReadLong(self, phone, uuid, ok, fail):
        self.daemon.phone_action(phone, lambda p: {
            "value": base64.b64encode(p.read_long(str(uuid))).decode()}, ok)

    @dbus.service.method(CONTROL_IFACE, in_signature="usayq", out_signature="s",
                         async_callbacks=("ok", "fail"))
    def Write(self, phone, uuid, value, offset, ok, fail):
        self.daemon.phone_action(
            phone, lambda p: p.write(str(uuid), bytes(value), int(offset)) or {}, ok)

    @dbus.service.method(CONTROL_IFACE, in_signature="us", out_signature="s",
                         async_callbacks=("ok", "fail"))
    def Enroll(self, phone, code, ok, fail):
        self.daemon.phone_action(phone, lambda p: p.enroll(str(code)), ok)


class Daemon:
    def __init__(self, bus, address, powered=True, adapter=True):
        self.bus = bus
        self.address = address
        self.successor = None
        self.loop = GLib.MainLoop()
        self.powered = powered
        self.refuse = {"registration": False, "advertising": False}
        self.applications = []  # in registration order
        self.advertisements = []
        self.log = []
        self.watched = {}  # sender -> its name watch
        self.root = Root(self)
        self.adapter = Adapter(self) if adapter else None
        self.control = Control(self)
        self.control_name = dbus.service.BusName(CONTROL_NAME, bus)
        self.has_name = False
        self.take_name()

    def record(self, what, **details):
        self.log.append(dict(what=what, **details))

    def describe(self):
        return {"powered": self.powered, "adapter": self.adapter is not None,
                "owns_name": self.has_name, "applications": self.applications,
                "advertisements": self.advertisements, "log": self.log}

    def application(self):
        return self.applications[-1] if self.applications else None

    # --- Names, power, adapter ---

    def take_name(self):
        if not self.has_name:
            self.bus.request_name(BLUEZ, dbus.bus.NAME_FLAG_DO_NOT_QUEUE
                                  | dbus.bus.NAME_FLAG_ALLOW_REPLACEMENT)
            self.has_name = True
            self.record("name taken")

    def hand_over(self):
        """Another connection takes `org.bluez` straight over, with no moment
        without an owner; like a restart, every registration is gone. The
        successor serves nothing: a client asking it finds no adapter."""
        if not self.has_name:
            return
        self.successor = dbus.bus.BusConnection(self.address)
        self.successor.request_name(BLUEZ, dbus.bus.NAME_FLAG_DO_NOT_QUEUE
                                    | dbus.bus.NAME_FLAG_REPLACE_EXISTING)
        self.has_name = False
        self.applications.clear()
        self.advertisements.clear()
        self.record("name handed over")

    def drop_name(self):
        if self.has_name:
            self.bus.release_name(BLUEZ)
            self.has_name = False
            # Like a restart of bluetoothd: every registration is gone.
            self.applications.clear()
            self.advertisements.clear()
            self.record("name dropped")

    def set_powered(self, powered):
        if powered == self.powered:
            return
        self.powered = powered
        if not powered:
            self.advertisements.clear()
        self.record("powered", on=powered)
        if self.adapter is not None:
            self.adapter.PropertiesChanged(ADAPTER, {"Powered": dbus.Boolean(powered)}, [])

    def remove_adapter(self):
        if self.adapter is None:
            return
        self.adapter.remove_from_connection()
        self.adapter = None
        self.applications.clear()
        self.advertisements.clear()
        self.record("adapter removed")
        self.root.InterfacesRemoved(ADAPTER_PATH, [ADAPTER, GATT_MANAGER, ADVERTISING_MANAGER])

    # --- GATT applications ---

    def register_application(self, sender, root, ok, fail):
        self.record("RegisterApplication", sender=sender, root=root)
        if self.refuse["registration"]:
            fail(dbus.DBusException("Refused by the test", name="org.bluez.Error.Failed"))
            return

        def fetched(objects):
            self.record("GetManagedObjects answered", sender=sender, root=root)
            try:
                app = self.parse_application(sender, root, unwrap(objects))
            except ValueError as error:
                fail(dbus.DBusException(str(error), name="org.bluez.Error.InvalidArguments"))
                return
            self.applications.append(app)
            self.forget_when_gone(sender)
            ok()

        def failed(error):
            fail(dbus.DBusException(f"GetManagedObjects failed: {error}",
                                    name="org.bluez.Error.Failed"))

        # bluetoothd reads the whole tree before it answers the registration.
        self.bus.get_object(sender, root, introspect=False).GetManagedObjects(
            dbus_interface=OBJECT_MANAGER, reply_handler=fetched, error_handler=failed,
            timeout=10)

    @staticmethod
    def parse_application(sender, root, objects):
        services, characteristics, flags = {}, {}, {}
        for path, interfaces in objects.items():
            if not path.startswith(root):
                raise ValueError(f"{path} is outside {root}")
            if SERVICE in interfaces:
                props = interfaces[SERVICE]
                if "UUID" not in props or "Primary" not in props:
                    raise ValueError(f"service {path} lacks UUID or Primary")
                services[path] = {"uuid": props["UUID"].lower(), "primary": props["Primary"]}
        for path, interfaces in objects.items():
            if CHARACTERISTIC in interfaces:
                props = interfaces[CHARACTERISTIC]
                for key in ("UUID", "Service", "Flags"):
                    if key not in props:
                        raise ValueError(f"characteristic {path} lacks {key}")
                if props["Service"] not in services:
                    raise ValueError(f"characteristic {path} names no known service")
                unknown = set(props["Flags"]) - {"read", "write", "encrypt-read",
                                                 "encrypt-write", "write-without-response",
                                                 "notify", "indicate"}
                if unknown:
                    raise ValueError(f"unexpected flags {sorted(unknown)}")
                characteristics[props["UUID"].lower()] = path
                flags[props["UUID"].lower()] = props["Flags"]
        if not services:
            raise ValueError("no service")
        return {"sender": sender, "root": root, "services": list(services.values()),
                "characteristics": characteristics, "flags": flags}

    def forget_when_gone(self, sender):
        """Like bluetoothd, drops what a client registered when it leaves the bus."""
        if sender in self.watched:
            return

        def changed(owner):
            if owner:
                return
            self.watched.pop(sender).cancel()
            self.applications = [a for a in self.applications if a["sender"] != sender]
            self.advertisements = [a for a in self.advertisements if a["sender"] != sender]
            self.record("client gone", sender=sender)

        self.watched[sender] = self.bus.watch_name_owner(sender, changed)

    def unregister_application(self, sender, root):
        self.record("UnregisterApplication", sender=sender, root=root)
        before = len(self.applications)
        self.applications = [a for a in self.applications
                             if (a["sender"], a["root"]) != (sender, root)]
        if len(self.applications) == before:
            raise dbus.DBusException("No such application", name="org.bluez.Error.DoesNotExist")

    # --- Advertising ---

    def register_advertisement(self, sender, path, ok, fail):
        self.record("RegisterAdvertisement", sender=sender, path=path)
        if self.refuse["advertising"]:
            fail(dbus.DBusException("Refused by the test", name="org.bluez.Error.Failed"))
            return

        def fetched(props):
            props = unwrap(props)
            if props.get("Type") not in ("peripheral", "broadcast"):
                fail(dbus.DBusException("Invalid Type", name="org.bluez.Error.InvalidArguments"))
                return
            if "LocalName" in props and "local-name" in props.get("Includes", []):
                fail(dbus.DBusException("Failed to parse advertisement",
                                        name="org.bluez.Error.Failed"))
                return
            self.advertisements.append({"sender": sender, "path": path, "properties": props})
            self.record("advertising", sender=sender, path=path)
            self.forget_when_gone(sender)
            ok()

        def failed(error):
            fail(dbus.DBusException(f"Cannot read the advertisement: {error}",
                                    name="org.bluez.Error.Failed"))

        self.bus.get_object(sender, path, introspect=False).GetAll(
            ADVERTISEMENT, dbus_interface=PROPERTIES, reply_handler=fetched,
            error_handler=failed, timeout=10)

    def unregister_advertisement(self, sender, path):
        self.record("UnregisterAdvertisement", sender=sender, path=path)
        before = len(self.advertisements)
        self.advertisements = [a for a in self.advertisements
                               if (a["sender"], a["path"]) != (sender, path)]
        if len(self.advertisements) == before:
            raise dbus.DBusException("No such advertisement",
                                     name="org.bluez.Error.DoesNotExist")

    # --- The phone ---

    def phone_action(self, number, action, ok):
        phone = Phone(self, device_path(number))

        def work():
            try:
                answer = dict(ok=True, **action(phone))
            except GattError as error:
                answer = {"ok": False, "error": error.name, "message": str(error)}
            except (Malformed, ValueError) as error:
                answer = {"ok": False, "error": "malformed", "message": str(error)}
            GLib.idle_add(lambda: ok(json.dumps(answer)) and False)

        threading.Thread(target=work, daemon=True).start()


def bus_address(address):
    address = address or os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        sys.exit("no bus: pass --address or set DBUS_SYSTEM_BUS_ADDRESS")
    return address


def connect(address):
    return dbus.bus.BusConnection(bus_address(address))


def serve(args):
    dbus.mainloop.glib.threads_init()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = bus_address(args.address)
    daemon = Daemon(dbus.bus.BusConnection(address), address, powered=not args.unpowered,
                    adapter=not args.no_adapter)
    daemon.refuse["registration"] = args.refuse_registration
    daemon.refuse["advertising"] = args.refuse_advertising
    print("fake bluetoothd ready", flush=True)
    daemon.loop.run()


def control(address):
    bus = connect(address)
    # Introspected, so that arguments typed on a command line get the controls' signatures.
    return dbus.Interface(bus.get_object(CONTROL_NAME, CONTROL_PATH), CONTROL_IFACE)


def parse_argument(text):
    if text in ("true", "false"):
        return text == "true"
    if text.isdigit():
        return int(text)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", help="the bus (default: $DBUS_SYSTEM_BUS_ADDRESS)")
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve", help="own org.bluez and serve until killed")
    s.add_argument("--unpowered", action="store_true", help="start with the adapter off")
    s.add_argument("--no-adapter", action="store_true", help="offer no adapter at all")
    s.add_argument("--refuse-registration", action="store_true")
    s.add_argument("--refuse-advertising", action="store_true")
    e = commands.add_parser("enroll", help="run the phone through a whole enrollment")
    e.add_argument("code")
    e.add_argument("--phone", type=int, default=1, help="which phone (1, 2, ...)")
    c = commands.add_parser("ctl", help="call one control, e.g. `ctl SetPowered false`")
    c.add_argument("method")
    c.add_argument("arguments", nargs="*")
    args = parser.parse_args()

    if args.command == "serve":
        serve(args)
    elif args.command == "enroll":
        answer = json.loads(control(args.address).Enroll(dbus.UInt32(args.phone), args.code,
                                                         timeout=120))
        if not answer["ok"]:
            sys.exit(f"enrollment failed: {answer['error']} {answer.get('message', '')}")
        print(answer["link"])
    else:
        result = getattr(control(args.address), args.method)(
            *[parse_argument(a) for a in args.arguments])
        if result is not None:
            print(result)


if __name__ == "__main__":
    main()
