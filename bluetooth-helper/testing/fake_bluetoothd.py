#!/usr/bin/python3
"""A stand-in for bluetoothd on a private bus, with simulated phones.

It owns `org.bluez` and offers what VeskBluetooth depends on, shaped after a
real bluetoothd 5.66: the adapter /org/bluez/hci0 with `Powered`;
GattManager1, which reads the caller's objects with GetManagedObjects before it
answers; LEAdvertisingManager1, which calls GetManagedObjects on the
advertisement, reads its properties, builds the advertising data and the scan
response from them (31 bytes each, a name too long for its room shortened at a
byte count) and afterwards sets the advertisement's `TxPower`; AgentManager1,
with a desktop applet's pairing agent registered unless told otherwise.

Phones act through it the way bluetoothd forwards a remote central: ReadValue
and WriteValue with the options `device`, `mtu`, `link` and `offset` (only
when it is not 0), answers cut to MTU-1 bytes, long values read in parts by
offset, a long write joined into one WriteValue. One phone can be connected at
a time (the Mac stops advertising while one is); a phone that touches an
encrypted characteristic pairs first, which needs the default agent's
consent (no agent: the access fails with ATT 0x0E and never reaches the app).
A phone in general discovery lists only advertisers whose Flags say LE General
(or Limited) Discoverable, and shows their name only when it is valid UTF-8.

Calls that bluetoothd makes to the app and that the app answers with an error
are kept in the state's "errors" (bluetoothd would log them).

The controls live on a second name, io.vesk.Testing.Bluetoothd, at
/io/vesk/testing/bluetoothd (interface io.vesk.Testing.Bluetoothd1), so they
still answer while `org.bluez` is dropped.

    fake_bluetoothd.py [--address A] serve [--unpowered] [--no-adapter] [--no-agent] ...
    fake_bluetoothd.py enroll CODE [--phone N] [--mtu M]  # a whole enrollment; prints the link
    fake_bluetoothd.py ctl METHOD [ARG...]           # any control, e.g. ctl SetPowered false
The bus is --address, else $DBUS_SYSTEM_BUS_ADDRESS.
"""

import argparse
import base64
import contextlib
import json
import os
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from advertising import advertising_data, general_discovery_keeps, scan_response, seen_by_phone
from bluez_names import (ADAPTER, ADVERTISEMENT, ADVERTISING_MANAGER, AGENT,
                         AGENT_MANAGER, BLUEZ, BLUEZ_PATH, CHARACTERISTIC, DEVICE, GATT_MANAGER,
                         MEDIA, OBJECT_MANAGER, PROFILE_MANAGER, PROPERTIES, SERVICE, device_path)
from enrollment_wire import INFO_UUID, Malformed
from fake_phone import (ATT_UNLIKELY_ERROR, DEFAULT_MTU, MAXIMUM_MTU, MINIMUM_MTU, GattError,
                        Phone)

CONTROL_NAME = "io.vesk.Testing.Bluetoothd"
CONTROL_PATH = "/io/vesk/testing/bluetoothd"
CONTROL_IFACE = "io.vesk.Testing.Bluetoothd1"
APPLET_AGENT_PATH = "/io/vesk/testing/applet/agent"
SELECTED_TX_POWER = 7  # dBm, what bluetoothd tells the advertisement it got


class AdapterProperties(dbus.service.Object):
    """An adapter's org.freedesktop.DBus.Properties, read from its properties():
    what every adapter object of the fake answers alike."""

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.properties()[interface][name]
        except KeyError:
            raise dbus.DBusException("No such property", name="org.bluez.Error.InvalidArguments")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties().get(interface, {})

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Adapter(AdapterProperties):
    """The adapter the phones reach the Mac through."""

    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, daemon.adapter_path)

    def properties(self):
        return {
            ADAPTER: {"Address": "00:11:22:33:44:55", "Name": "fake", "Alias": "fake",
                      "Powered": dbus.Boolean(self.daemon.powered),
                      "Discoverable": dbus.Boolean(self.daemon.discoverable)},
            GATT_MANAGER: {},
            ADVERTISING_MANAGER: {"ActiveInstances": dbus.Byte(len(self.daemon.advertisements)),
                                  "SupportedInstances": dbus.Byte(5),
                                  "SupportedIncludes": dbus.Array(["tx-power", "appearance",
                                                                   "local-name"], "s")},
        }

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        if interface == ADAPTER and name == "Powered":
            self.daemon.set_powered(bool(value))
            return
        if interface == ADAPTER and name == "Discoverable":
            self.daemon.discoverable = bool(value)
            self.PropertiesChanged(ADAPTER, {"Discoverable": dbus.Boolean(bool(value))}, [])
            return
        raise dbus.DBusException("Read-only", name="org.bluez.Error.NotPermitted")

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


class SpareAdapter(AdapterProperties):
    """Another adapter of the machine, which no phone reaches the Mac through
    (a switched-off built-in one beside a USB dongle, say). It takes
    registrations as bluetoothd would, and keeps them in the state's
    "spare_registrations": an app that picked it is advertising where no
    phone listens."""

    def __init__(self, daemon, name, powered):
        self.daemon = daemon
        self.path = f"/org/bluez/{name}"
        self.powered = powered
        super().__init__(daemon.bus, self.path)

    def properties(self):
        return {
            ADAPTER: {"Address": "00:11:22:33:44:66", "Name": "spare", "Alias": "spare",
                      "Powered": dbus.Boolean(self.powered), "Discoverable": dbus.Boolean(False)},
            GATT_MANAGER: {},
            ADVERTISING_MANAGER: {"ActiveInstances": dbus.Byte(0),
                                  "SupportedInstances": dbus.Byte(5),
                                  "SupportedIncludes": dbus.Array(["tx-power", "appearance",
                                                                   "local-name"], "s")},
        }

    def _registered(self, what, sender, path):
        self.daemon.spare_registrations.append({"adapter": self.path, "what": what,
                                                "sender": str(sender), "path": str(path)})
        self.daemon.record(what, sender=sender, path=path, adapter=self.path)

    @dbus.service.method(GATT_MANAGER, in_signature="oa{sv}", sender_keyword="sender")
    def RegisterApplication(self, root, options, sender):
        self._registered("RegisterApplication", sender, root)

    @dbus.service.method(GATT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, root, sender):
        self.daemon.record("UnregisterApplication", sender=sender, path=root, adapter=self.path)

    @dbus.service.method(ADVERTISING_MANAGER, in_signature="oa{sv}", sender_keyword="sender")
    def RegisterAdvertisement(self, path, options, sender):
        self._registered("RegisterAdvertisement", sender, path)

    @dbus.service.method(ADVERTISING_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender):
        self.daemon.record("UnregisterAdvertisement", sender=sender, path=path, adapter=self.path)


class Device(dbus.service.Object):
    """A remote device as bluetoothd shows it; the helper has no use for it,
    but its signals travel on the bus like a real one's."""

    def __init__(self, daemon, number):
        self.daemon = daemon
        self.number = number
        super().__init__(daemon.bus, device_path(number, daemon.adapter_path))

    def properties(self):
        return {DEVICE: {"Address": f"AA:BB:CC:DD:EE:{self.number:02X}",
                         "Adapter": dbus.ObjectPath(self.daemon.adapter_path),
                         "Connected": dbus.Boolean(self.daemon.connected == self.number),
                         "Paired": dbus.Boolean(self.daemon.phone_settings(self.number)["paired"])}}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties().get(interface, {})

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Bluez(dbus.service.Object):
    """/org/bluez: the agent manager."""

    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, BLUEZ_PATH)

    @dbus.service.method(AGENT_MANAGER, in_signature="os", sender_keyword="sender")
    def RegisterAgent(self, agent, capability, sender):
        self.daemon.register_agent(sender, str(agent), str(capability))

    @dbus.service.method(AGENT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAgent(self, agent, sender):
        self.daemon.unregister_agent(sender, str(agent))

    @dbus.service.method(AGENT_MANAGER, in_signature="o", sender_keyword="sender")
    def RequestDefaultAgent(self, agent, sender):
        self.daemon.request_default_agent(sender, str(agent))


class AppletAgent(dbus.service.Object):
    """The pairing agent of a desktop Bluetooth applet, on a connection of its
    own: it authorises Just Works pairings, or refuses them when told to."""

    def __init__(self, bus):
        self.refuse = False
        super().__init__(bus, APPLET_AGENT_PATH)

    @dbus.service.method(AGENT, in_signature="o")
    def RequestAuthorization(self, device):
        if self.refuse:
            raise dbus.DBusException("Refused by the user", name="org.bluez.Error.Rejected")

    @dbus.service.method(AGENT, in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        self.RequestAuthorization(device)

    @dbus.service.method(AGENT)
    def Release(self):
        pass

    @dbus.service.method(AGENT)
    def Cancel(self):
        pass


class Root(dbus.service.Object):
    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, "/")

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = dbus.Dictionary({}, signature="oa{sa{sv}}")
        if self.daemon.has_name:
            objects[BLUEZ_PATH] = dbus.Dictionary(
                {AGENT_MANAGER: dbus.Dictionary({}, signature="sv"),
                 PROFILE_MANAGER: dbus.Dictionary({}, signature="sv")}, signature="sa{sv}")
        self.daemon.looked_at()
        for spare in self.daemon.spares:
            objects[spare.path] = spare.properties()
        if self.daemon.adapter is None:
            return objects
        objects[self.daemon.adapter_path] = self.daemon.adapter.properties()
        for number, device in self.daemon.devices.items():
            objects[device_path(number, self.daemon.adapter_path)] = device.properties()
        return objects

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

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

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def SetAgent(self, answer):
        """The desktop applet's agent: "accept", "refuse", or "none" (no applet)."""
        if answer not in ("accept", "refuse", "none"):
            raise dbus.DBusException(f"no agent answer {answer}",
                                     name="org.freedesktop.DBus.Error.InvalidArgs")
        self.daemon.set_applet(str(answer))

    @dbus.service.method(CONTROL_IFACE, in_signature="uq")
    def SetMtu(self, phone, mtu):
        if not MINIMUM_MTU <= mtu <= MAXIMUM_MTU:
            raise dbus.DBusException(f"no MTU {mtu}", name="org.freedesktop.DBus.Error.InvalidArgs")
        self.daemon.phone_settings(int(phone))["mtu"] = int(mtu)

    @dbus.service.method(CONTROL_IFACE)
    def DropName(self):
        """bluetoothd killed outright: its name leaves the bus, nothing else."""
        self.daemon.drop_name()

    @dbus.service.method(CONTROL_IFACE, in_signature="u")
    def Stop(self, delay_ms):
        """bluetoothd stopped normally (SIGTERM), in the real daemon's order:
        the adapter powers off and the manager object /org/bluez loses its
        interfaces at once; `delay_ms` later the adapter's managers go one by
        one, the advertisements are released, the adapter is removed and the
        name leaves the bus."""
        self.daemon.stop(int(delay_ms))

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

    # The phones' actions run on a worker thread, so the fake keeps serving
    # the helper's calls (and other controls) meanwhile. Each answers a JSON
    # object: {"ok": true, ...} or {"ok": false, "error": <D-Bus error name>,
    # "att": <the ATT code the phone saw, or null>}. A phone that is not
    # connected connects for the action and disconnects after it.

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

    @dbus.service.method(CONTROL_IFACE, in_signature="u", out_signature="s",
                         async_callbacks=("ok", "fail"))
    def Pair(self, phone, ok, fail):
        """bluetoothd's own pairing flow, before the phone touches anything."""
        self.daemon.phone_action(phone, lambda p: self.daemon.pair(p.number) or {}, ok)

    @dbus.service.method(CONTROL_IFACE, in_signature="uus", out_signature="s",
                         async_callbacks=("ok", "fail"))
    def ReadThen(self, phone, reads, ending, ok, fail):
        """The phone reads `info` `reads` times without waiting, and right
        behind those reads, before their answers can come back, bluetoothd
        ends what the app relies on: `ending` is "kill" (its name leaves the
        bus), "power off" or "remove adapter". The app sees the reads first.
        Answers, once every read has its outcome, {"values": [<Base64>, ...],
        "errors": [<D-Bus error name>, ...]}."""
        endings = {"kill": self.daemon.leave_bus,
                   "power off": lambda: self.daemon.set_powered(False),
                   "remove adapter": self.daemon.remove_adapter}
        if ending not in endings:
            raise dbus.DBusException(f"no ending {ending}",
                                     name="org.freedesktop.DBus.Error.InvalidArgs")
        self.daemon.read_then(int(phone), int(reads), endings[str(ending)], ok)

    @dbus.service.method(CONTROL_IFACE, in_signature="u", out_signature="s")
    def Connect(self, phone):
        """Connects the phone and leaves it connected; JSON as the actions."""
        try:
            self.daemon.connect_phone(int(phone))
        except GattError as error:
            return json.dumps({"ok": False, "error": error.name, "att": error.att,
                               "message": str(error)})
        return json.dumps({"ok": True})

    @dbus.service.method(CONTROL_IFACE, in_signature="u")
    def Disconnect(self, phone):
        self.daemon.disconnect_phone(int(phone))

    @dbus.service.method(CONTROL_IFACE, in_signature="u", out_signature="s")
    def Discover(self, phone):
        """What the phone lists in general discovery: [{address, services,
        name, name_complete, flags}]."""
        return json.dumps({"ok": True, "devices": self.daemon.discover()})


class Daemon:
    """`adapters` lists the machine's adapters in the order bluetoothd added
    them, as (name, powered): the phones reach the Mac through the first
    powered one (or the first, when none is), the others are spares. With
    `late_adapter_ms` that adapter is added only so long after a client
    first lists the objects, and with `late_power_ms` it starts off and
    powers on so long after that: bluetoothd just started."""

    def __init__(self, bus, address, powered=True, adapter=True, agent=True, adapters=None,
                 late_adapter_ms=None, late_power_ms=None):
        adapters = list(adapters or [("hci0", powered)])
        main = next((a for a in adapters if a[1]), adapters[0])
        self.adapter_path = f"/org/bluez/{main[0]}"
        powered = main[1] and late_power_ms is None
        self.late = {"adapter": late_adapter_ms, "power": late_power_ms}
        self.looked = False
        self.spare_registrations = []
        self.bus = bus
        self.address = address
        self.successor = None
        self.loop = GLib.MainLoop()
        self.powered = powered
        self.discoverable = False
        self.refuse = {"registration": False, "advertising": False}
        self.applications = []  # in registration order
        self.advertisements = []
        self.errors = []  # calls to the app that it answered with an error
        self.log = []
        self.watched = {}  # sender -> its name watch
        self.agents = []  # {"sender", "path", "capability"}, in registration order
        self.default_agents = []  # the first is asked
        self.phones = {}  # number -> {"mtu", "paired"}
        self.devices = {}  # number -> Device
        self.connected = None  # the one connected phone, or None
        self.lock = threading.Lock()
        self.root = Root(self)
        self.bluez = Bluez(self)
        self.adapter = Adapter(self) if adapter and late_adapter_ms is None else None
        self.spares = [SpareAdapter(self, name, on) for name, on in adapters if (name, on) != main]
        self.control = Control(self)
        self.control_name = dbus.service.BusName(CONTROL_NAME, bus)
        self.has_name = False
        self.take_name()
        self.applet_bus = dbus.bus.BusConnection(address)
        self.applet = AppletAgent(self.applet_bus)
        self.set_applet("accept" if agent else "none")

    def record(self, what, **details):
        self.log.append(dict(what=what, **details))

    def describe(self):
        return {"powered": self.powered, "adapter": self.adapter is not None,
                "adapter_path": self.adapter_path, "spare_registrations": self.spare_registrations,
                "owns_name": self.has_name, "applications": self.applications,
                "advertisements": self.advertisements, "errors": self.errors,
                "agents": self.agents, "phones": self.phones, "connected": self.connected,
                "log": self.log}

    def application(self):
        return self.applications[-1] if self.applications else None

    def call_app(self, sender, path, interface, method, *args, then=None):
        """A call bluetoothd makes to the app; an error is recorded, and
        `then` runs either way."""
        def done(*_):
            if then:
                then()

        def failed(error):
            self.errors.append({"call": f"{interface}.{method}", "path": path,
                                "error": error.get_dbus_name()})
            self.record("app call failed", call=method, error=error.get_dbus_name())
            done()

        self.bus.get_object(sender, path, introspect=False).get_dbus_method(
            method, interface)(*args, reply_handler=done, error_handler=failed, timeout=10)

    # --- Names, power, adapter ---

    def looked_at(self):
        """A client listed the objects: bluetoothd just started, so its
        adapter comes, or powers on, a little later."""
        if self.looked:
            return
        self.looked = True
        if self.late["adapter"] is not None:
            GLib.timeout_add(self.late["adapter"], self.add_adapter)
        if self.late["power"] is not None:
            GLib.timeout_add(self.late["power"], lambda: self.set_powered(True) and False)

    def add_adapter(self):
        if self.adapter is None:
            self.adapter = Adapter(self)
            self.record("adapter added")
            self.root.InterfacesAdded(self.adapter_path, self.adapter.properties())
        return False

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
            self.drop_connection()
            self.record("name dropped")

    def stop(self, delay_ms):
        self.record("stopping")
        self.set_powered(False)
        self.root.InterfacesRemoved(BLUEZ_PATH, [AGENT_MANAGER, PROFILE_MANAGER])
        if self.adapter is not None:
            self.root.InterfacesRemoved(self.adapter_path, [MEDIA])

        def leave():
            if self.adapter is not None:
                self.root.InterfacesRemoved(self.adapter_path, [GATT_MANAGER])
                self.root.InterfacesRemoved(self.adapter_path, [ADVERTISING_MANAGER])
            self.release_advertisements()
            self.remove_adapter(interfaces=[ADAPTER])
            self.drop_name()
            return False

        GLib.timeout_add(delay_ms, leave)

    def set_powered(self, powered):
        if powered == self.powered:
            return
        self.powered = powered
        if not powered:
            # The registrations stay; nothing is on the air until power returns.
            self.drop_connection()
        self.record("powered", on=powered)
        if self.adapter is not None:
            self.adapter.PropertiesChanged(ADAPTER, {"Powered": dbus.Boolean(powered)}, [])

    def remove_adapter(self, interfaces=(ADAPTER, GATT_MANAGER, ADVERTISING_MANAGER)):
        if self.adapter is None:
            return
        self.release_advertisements()
        self.adapter.remove_from_connection()
        self.adapter = None
        self.applications.clear()
        self.drop_connection()
        self.record("adapter removed")
        self.root.InterfacesRemoved(self.adapter_path, list(interfaces))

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
            self.agents = [a for a in self.agents if a["sender"] != sender]
            self.default_agents = [a for a in self.default_agents if a["sender"] != sender]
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
            if not isinstance(props.get("Discoverable", False), bool):
                fail(dbus.DBusException("Failed to parse advertisement",
                                        name="org.bluez.Error.Failed"))
                return
            try:
                data = advertising_data(props, self.discoverable)
            except ValueError as error:
                fail(dbus.DBusException(str(error), name="org.bluez.Error.InvalidLength"))
                return
            self.advertisements.append({
                "sender": sender, "path": path, "properties": props,
                "data": data.hex(), "scan_response": scan_response(props).hex()})
            self.record("advertising", sender=sender, path=path)
            self.forget_when_gone(sender)
            ok()
            # Once the controller took it, bluetoothd tells the advertisement
            # the transmit power it got.
            self.call_app(sender, path, PROPERTIES, "Set", ADVERTISEMENT, "TxPower",
                          dbus.Int16(SELECTED_TX_POWER, variant_level=1))

        def failed(error):
            fail(dbus.DBusException(f"Cannot read the advertisement: {error}",
                                    name="org.bluez.Error.Failed"))

        def read_properties():
            self.bus.get_object(sender, path, introspect=False).GetAll(
                ADVERTISEMENT, dbus_interface=PROPERTIES, reply_handler=fetched,
                error_handler=failed, timeout=10)

        # bluetoothd's D-Bus client for the advertisement first asks it for
        # its objects, then reads the properties; a failed first call only
        # makes an error in its log.
        self.call_app(sender, path, OBJECT_MANAGER, "GetManagedObjects", then=read_properties)

    def unregister_advertisement(self, sender, path):
        self.record("UnregisterAdvertisement", sender=sender, path=path)
        before = len(self.advertisements)
        self.advertisements = [a for a in self.advertisements
                               if (a["sender"], a["path"]) != (sender, path)]
        if len(self.advertisements) == before:
            raise dbus.DBusException("No such advertisement",
                                     name="org.bluez.Error.DoesNotExist")

    def release_advertisements(self):
        """bluetoothd drops the advertisements by itself and tells each."""
        for advertisement in self.advertisements:
            self.record("Release", path=advertisement["path"])
            self.call_app(advertisement["sender"], advertisement["path"], ADVERTISEMENT,
                          "Release")
        self.advertisements.clear()

    def discover(self):
        if not self.powered or self.connected is not None:
            return []  # nothing on the air: the Mac stops advertising while connected
        found = []
        for advertisement in self.advertisements:
            seen = seen_by_phone(bytes.fromhex(advertisement["data"]),
                                 bytes.fromhex(advertisement["scan_response"]))
            if general_discovery_keeps(seen):
                found.append(dict(address="00:11:22:33:44:55", **seen))
        return found

    # --- Agents and pairing ---

    def register_agent(self, sender, path, capability):
        if any(a["sender"] == sender for a in self.agents):
            raise dbus.DBusException("Already Exists", name="org.bluez.Error.AlreadyExists")
        self.agents.append({"sender": sender, "path": path, "capability": capability})
        self.record("RegisterAgent", sender=sender, path=path)
        if sender != self.applet_bus.get_unique_name():
            self.forget_when_gone(sender)

    def unregister_agent(self, sender, path):
        kept = [a for a in self.agents if (a["sender"], a["path"]) != (sender, path)]
        if len(kept) == len(self.agents):
            raise dbus.DBusException("No such agent", name="org.bluez.Error.DoesNotExist")
        self.agents = kept
        self.default_agents = [a for a in self.default_agents
                               if (a["sender"], a["path"]) != (sender, path)]
        self.record("UnregisterAgent", sender=sender, path=path)

    def request_default_agent(self, sender, path):
        for agent in self.agents:
            if (agent["sender"], agent["path"]) == (sender, path):
                self.default_agents = [agent] + [a for a in self.default_agents if a is not agent]
                return
        raise dbus.DBusException("No such agent", name="org.bluez.Error.DoesNotExist")

    def set_applet(self, answer):
        applet = self.applet_bus.get_unique_name()
        registered = any(a["sender"] == applet for a in self.agents)
        if answer == "none":
            if registered:
                self.unregister_agent(applet, APPLET_AGENT_PATH)
            return
        self.applet.refuse = answer == "refuse"
        if not registered:
            self.register_agent(applet, APPLET_AGENT_PATH, "KeyboardDisplay")
            self.request_default_agent(applet, APPLET_AGENT_PATH)

    def pair(self, number):
        """Just Works pairing of a phone with this machine: bluetoothd asks its
        default agent; without one, or refused, there is no pairing and the
        phone's access fails with ATT 0x0E. Runs on a phone's worker thread."""
        settings = self.phone_settings(number)
        if settings["paired"]:
            return
        agent = self.default_agents[0] if self.default_agents else None
        if agent is None:
            self.record("pairing failed", device=device_path(number, self.adapter_path),
                        reason="no agent")
            raise GattError("pairing failed", "no agent to authorise the pairing",
                            ATT_UNLIKELY_ERROR)
        try:
            self.bus.get_object(agent["sender"], agent["path"], introspect=False) \
                .RequestAuthorization(dbus.ObjectPath(device_path(number, self.adapter_path)),
                                      dbus_interface=AGENT, timeout=30)
        except dbus.DBusException as error:
            self.record("pairing failed", device=device_path(number, self.adapter_path),
                        reason=error.get_dbus_name())
            raise GattError("pairing failed", error.get_dbus_name(), ATT_UNLIKELY_ERROR) from None
        settings["paired"] = True
        self.record("paired", device=device_path(number, self.adapter_path))
        GLib.idle_add(self.device_changed, number, "Paired")

    # --- Phones ---

    def phone_settings(self, number):
        with self.lock:
            return self.phones.setdefault(int(number), {"mtu": DEFAULT_MTU, "paired": False})

    def connect_phone(self, number):
        """A phone connects to the advertising Mac; while one is connected the
        Mac does not advertise, so no other can."""
        with self.lock:
            if self.connected == number:
                return False
            if self.connected is not None:
                raise GattError("not connected", "another phone is connected to the Mac")
            if not self.powered or not self.advertisements:
                raise GattError("not connected", "the Mac is not advertising")
            self.connected = number
        self.record("connected", device=device_path(number, self.adapter_path))
        GLib.idle_add(self.device_changed, number, "Connected")
        return True

    def disconnect_phone(self, number):
        with self.lock:
            if self.connected != number:
                return
            self.connected = None
        self.record("disconnected", device=device_path(number, self.adapter_path))
        GLib.idle_add(self.device_changed, number, "Connected")

    def drop_connection(self):
        """The link goes down with the adapter or with bluetoothd."""
        if self.connected is not None:
            self.disconnect_phone(self.connected)

    def device_changed(self, number, name):
        """The device object's signals, from the main loop."""
        if self.adapter is None:
            return False
        if number not in self.devices:
            self.devices[number] = Device(self, number)
            self.root.InterfacesAdded(device_path(number, self.adapter_path),
                                      self.devices[number].properties())
        else:
            value = self.devices[number].properties()[DEVICE][name]
            self.devices[number].PropertiesChanged(DEVICE, {name: value}, [])
        return False

    @contextlib.contextmanager
    def connection(self, number):
        """The phone connected for an action: it connects first unless it is."""
        connected_here = self.connect_phone(number)
        try:
            yield
        finally:
            if connected_here:
                self.disconnect_phone(number)

    def read_then(self, number, reads, ending, ok):
        """Reads of `info` sent without waiting, then `ending` at once; all of
        it leaves on this one connection, so the bus hands it to the app in
        that order."""
        app = self.application()
        outcome = {"values": [], "errors": []}
        if app is None or reads == 0:
            ok(json.dumps(outcome))
            return
        device = dbus.ObjectPath(device_path(number, self.adapter_path))
        options = dbus.Dictionary({"device": device,
                                   "mtu": dbus.UInt16(self.phone_settings(number)["mtu"]),
                                   "link": "LE"}, signature="sv")
        characteristic = self.bus.get_object(app["sender"], app["characteristics"][INFO_UUID],
                                             introspect=False)

        def settled():
            if len(outcome["values"]) + len(outcome["errors"]) == reads:
                ok(json.dumps(outcome))

        def answered(value):
            outcome["values"].append(base64.b64encode(bytes(value)).decode())
            settled()

        def failed(error):
            outcome["errors"].append(error.get_dbus_name())
            settled()

        self.record("reads", device=device_path(number, self.adapter_path), count=reads)
        for _ in range(reads):
            characteristic.ReadValue(options, dbus_interface=CHARACTERISTIC,
                                     reply_handler=answered, error_handler=failed, timeout=10)
        ending()

    def leave_bus(self):
        """bluetoothd killed, as DropName, but without waiting for the bus to
        answer: the name leaves right behind whatever was sent before."""
        if not self.has_name:
            return
        self.bus.call_async("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "ReleaseName", "s", (BLUEZ,),
                            None, None)
        self.has_name = False
        self.applications.clear()
        self.advertisements.clear()
        self.drop_connection()
        self.record("name dropped")

    def phone_action(self, number, action, ok):
        phone = Phone(self, int(number))

        def work():
            try:
                with self.connection(phone.number):
                    answer = dict(ok=True, **action(phone))
            except GattError as error:
                answer = {"ok": False, "error": error.name, "att": error.att,
                          "message": str(error)}
            except (Malformed, ValueError) as error:
                answer = {"ok": False, "error": "malformed", "att": None, "message": str(error)}
            GLib.idle_add(lambda: ok(json.dumps(answer)) and False)

        threading.Thread(target=work, daemon=True).start()


def bus_address(address):
    address = address or os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        sys.exit("no bus: pass --address or set DBUS_SYSTEM_BUS_ADDRESS")
    return address


def connect(address):
    return dbus.bus.BusConnection(bus_address(address))


def parse_adapters(text):
    adapters = []
    for item in text.split(","):
        name, _, power = item.partition(":")
        if not name.startswith("hci") or power not in ("on", "off"):
            sys.exit(f"--adapters: {item!r} is not NAME:on or NAME:off")
        adapters.append((name, power == "on"))
    return adapters


def serve(args):
    dbus.mainloop.glib.threads_init()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = bus_address(args.address)
    daemon = Daemon(dbus.bus.BusConnection(address), address, powered=not args.unpowered,
                    adapter=not args.no_adapter, agent=not args.no_agent,
                    adapters=parse_adapters(args.adapters) if args.adapters else None,
                    late_adapter_ms=args.late_adapter, late_power_ms=args.late_power)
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
    s.add_argument("--no-agent", action="store_true",
                   help="no desktop applet: no pairing agent on this machine's side")
    s.add_argument("--adapters", metavar="NAME:on|off,...",
                   help="the machine's adapters in bluetoothd's order (default hci0:on); "
                   "phones use the first one that is on")
    s.add_argument("--late-adapter", type=int, metavar="MS",
                   help="the adapter appears MS ms after a client first lists the objects")
    s.add_argument("--late-power", type=int, metavar="MS",
                   help="the adapter starts off and powers on MS ms after that")
    s.add_argument("--refuse-registration", action="store_true")
    s.add_argument("--refuse-advertising", action="store_true")
    e = commands.add_parser("enroll", help="run the phone through a whole enrollment")
    e.add_argument("code")
    e.add_argument("--phone", type=int, default=1, help="which phone (1, 2, ...)")
    e.add_argument("--mtu", type=int, help=f"the phone's ATT MTU (default {DEFAULT_MTU})")
    c = commands.add_parser("ctl", help="call one control, e.g. `ctl SetPowered false`")
    c.add_argument("method")
    c.add_argument("arguments", nargs="*")
    args = parser.parse_args()

    if args.command == "serve":
        serve(args)
    elif args.command == "enroll":
        bluetoothd = control(args.address)
        if args.mtu is not None:
            bluetoothd.SetMtu(dbus.UInt32(args.phone), dbus.UInt16(args.mtu))
        answer = json.loads(bluetoothd.Enroll(dbus.UInt32(args.phone), args.code, timeout=120))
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
