"""Records every message on a D-Bus bus: bus_monitor.py ADDRESS OUTPUT.

Writes one JSON object per message to OUTPUT, flushed at once, after a first
line {"monitoring": true} once the bus has made this connection a monitor:
what a test reads is then everything that passed from that moment on. Runs as
a process of its own so that the recording never waits for the test, which
reads OUTPUT whenever it likes."""

import json
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

KINDS = {1: "call", 2: "return", 3: "error", 4: "signal"}


def plain(value):
    """A D-Bus value as JSON can hold it (bytes and booleans as numbers and
    booleans, structs as lists)."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dbus.Dictionary):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def main(address, output_path):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    with open(output_path, "w", encoding="utf-8") as output:

        def record(_, message):
            output.write(json.dumps({
                "time": time.monotonic(),
                "kind": KINDS.get(message.get_type(), str(message.get_type())),
                "sender": message.get_sender(),
                "destination": message.get_destination(),
                "interface": message.get_interface(),
                "member": message.get_member(),
                "serial": message.get_serial(),
                "reply_serial": message.get_reply_serial(),
                "args": plain(message.get_args_list()),
            }, ensure_ascii=False) + "\n")
            output.flush()

        bus.add_message_filter(record)
        bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.Monitoring", "BecomeMonitor", "asu", ([], 0))
        output.write(json.dumps({"monitoring": True}) + "\n")
        output.flush()
        GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
