"""VeskBluetooth as a whole, over D-Bus, against the fake bluetoothd and its
simulated phones on a private system bus (the binary comes from $VESK_BLUETOOTH)."""

import base64
import json
import os
import pwd
import shutil
import signal
import time

import dbus

import pytest

from bluez_fixture import LIMIT, Bluetoothd, Helper, PrivateBus, wait_until
from enrollment_wire import INFO_UUID, REQUEST_UUID, RESPONSE_UUID, SERVICE_UUID, encode_request

PREFIX = "veskremote://setup?"
READY = "Waiting for your iPhone…"
COMPLETE = "Connection details sent. Your iPhone will verify this Mac over Tailscale."
LOCKED = "Too many incorrect codes. Start a new registration."
UNAVAILABLE = "Bluetooth registration is unavailable on this Mac."
POWERED_OFF = "Turn on Bluetooth on this Mac, then try again."
RESTARTED = "Bluetooth restarted. Start registration again."
UNAUTHORIZED = "Allow Vesk in System Settings > Privacy & Security > Bluetooth."
NOT_PREPARED = "Could not prepare Bluetooth registration."
NOT_ADVERTISED = "Could not advertise this Mac over Bluetooth."
EXPIRED = "Registration expired. Start Bluetooth registration again."
NOT_STARTED = "Could not start Bluetooth registration."

NOT_AUTHORIZED = "org.bluez.Error.NotAuthorized"
INVALID_LENGTH = "org.bluez.Error.InvalidValueLength"
INVALID_OFFSET = "org.bluez.Error.InvalidOffset"


def link_of(length):
    assert length >= len(PREFIX)
    return PREFIX + "".join("abcdefghij"[i % 10] for i in range(length - len(PREFIX)))


@pytest.fixture
def bus():
    b = PrivateBus()
    yield b
    b.close()


class World:
    """Starts what a test asks for and stops all of it afterwards."""

    def __init__(self):
        self.started = []

    def bluetoothd(self, bus, *options):
        return self.keep(Bluetoothd(bus, *options))

    def helper(self, address, *arguments, wrapper=()):
        return self.keep(Helper(address, *arguments, wrapper=wrapper))

    def keep(self, thing):
        self.started.append(thing)
        return thing

    def close(self):
        for thing in reversed(self.started):
            thing.close()


@pytest.fixture
def world():
    w = World()
    yield w
    w.close()


def start_registration(world, bus, link=link_of(64), name="Test Mac"):
    helper = world.helper(bus.address)
    helper.register(link, name)
    ready = helper.next_event()
    assert ready["event"] == "ready" and ready["message"] == READY, ready
    assert len(ready["code"]) == 6 and ready["code"].isdigit()
    return helper, ready["code"]


def assert_ends_with(helper, event, message):
    assert helper.next_event() == {"event": event, "message": message}
    assert helper.next_line() is None, "a second final line"
    assert helper.wait() == 0
    assert helper.errors() == b""


def assert_nothing_left(bluetoothd):
    """bluetoothd holds no advertisement or application of the helper, and
    none of its calls to the helper was answered with an error."""
    state = bluetoothd.state()
    assert state["advertisements"] == [] and state["applications"] == [], state
    assert state["errors"] == []


def wrong(code):
    return f"{(int(code) + 1) % 1000000:06d}"


@pytest.mark.parametrize("length, mtu", [(19, 185), (192, 185), (193, 185), (16384, 185),
                                         (16384, 48)])
def test_whole_enrollment_rebuilds_the_link(world, bus, length, mtu):
    bluetoothd = world.bluetoothd(bus)
    bluetoothd.control.SetMtu(dbus.UInt32(1), dbus.UInt16(mtu))
    link = link_of(length)
    helper, code = start_registration(world, bus, link, name="Küchen-Mac")

    advertised = bluetoothd.state()["advertisements"]
    assert len(advertised) == 1
    assert advertised[0]["properties"]["Type"] == "peripheral"
    assert advertised[0]["properties"]["ServiceUUIDs"] == ["9da3e540-df89-4ef5-b9e1-91a973b47f10"]
    assert advertised[0]["properties"]["LocalName"] == "Küchen-Mac"
    assert advertised[0]["properties"]["Discoverable"] is True
    assert "local-name" not in advertised[0]["properties"].get("Includes", [])
    flags = bluetoothd.state()["applications"][0]["flags"]
    assert flags == {INFO_UUID: ["read"], REQUEST_UUID: ["write", "encrypt-write"],
                     RESPONSE_UUID: ["read", "encrypt-read"]}

    answer = bluetoothd.enroll(code)
    assert answer["ok"], answer
    assert answer["link"] == link
    assert answer["info"] == "Küchen-Mac"
    assert answer["pages"] == max(1, -(-length // 192))

    # The completing write stops advertising at once; the run ends a second later.
    wait_until(lambda: "UnregisterAdvertisement" in bluetoothd.events(), "advertising to stop")
    assert "UnregisterApplication" not in bluetoothd.events()
    assert helper.lines.empty(), "the final line came with the completing write"
    assert_ends_with(helper, "complete", COMPLETE)
    events = bluetoothd.events()
    assert events.index("GetManagedObjects answered") < events.index("RegisterAdvertisement")
    assert events.count("UnregisterAdvertisement") == 1
    assert events.index("UnregisterAdvertisement") < events.index("UnregisterApplication")
    # A request longer than MTU-3 bytes went as a long write, joined by bluetoothd.
    assert ("prepared write" in events) == (mtu == 48)
    assert_nothing_left(bluetoothd)


def test_four_wrong_codes_are_refused_and_the_fifth_ends_the_run(world, bus):
    bluetoothd = world.bluetoothd(bus)
    helper, code = start_registration(world, bus)
    for attempt in range(4):
        answer = bluetoothd.write(REQUEST_UUID, encode_request(wrong(code), 0))
        assert answer["error"] == NOT_AUTHORIZED, attempt
        assert helper.process.poll() is None
    # A second phone's wrong code counts too while nobody holds the session.
    answer = bluetoothd.write(REQUEST_UUID, encode_request(wrong(code), 0), phone=2)
    assert answer["error"] == NOT_AUTHORIZED
    assert_ends_with(helper, "error", LOCKED)


def test_a_second_phone_and_malformed_requests_are_refused(world, bus):
    bluetoothd = world.bluetoothd(bus)
    link = link_of(400)
    helper, code = start_registration(world, bus, link)

    assert bluetoothd.read(RESPONSE_UUID)["error"] == NOT_AUTHORIZED, "nothing before a page"
    assert bluetoothd.write(REQUEST_UUID, encode_request(code, 0))["ok"]
    first = bluetoothd.read(RESPONSE_UUID)
    assert first["ok"]
    # One read carries at most MTU-1 bytes, so check only the start of the page document.
    assert first["value"].startswith(b"{")

    # While phone 1 is connected the Mac does not advertise: phone 2 finds
    # nothing and cannot connect.
    assert json.loads(bluetoothd.control.Connect(dbus.UInt32(1)))["ok"]
    assert json.loads(bluetoothd.control.Discover(dbus.UInt32(2)))["devices"] == []
    assert bluetoothd.read(INFO_UUID, phone=2)["error"] == "not connected"
    bluetoothd.control.Disconnect(dbus.UInt32(1))

    # Once it can, the session belongs to phone 1.
    assert bluetoothd.write(REQUEST_UUID, encode_request(code, 0), phone=2)["error"] == \
        NOT_AUTHORIZED
    assert bluetoothd.read(RESPONSE_UUID, phone=2)["error"] == NOT_AUTHORIZED

    padded = json.dumps({"code": code, "offset": 0, "complete": False, "pad": ""})
    too_long = padded.replace('"pad": ""', '"pad": "' + "x" * (129 - len(padded)) + '"')
    assert len(too_long) == 129
    malformed = {
        "129 bytes": (too_long.encode(), 0),
        "offset 1": (encode_request(code, 0), 1),
        "invalid JSON": (b'{"code": "', 0),
        "missing complete": (json.dumps({"code": code, "offset": 0}).encode(), 0),
    }
    for name, (value, offset) in malformed.items():
        answer = bluetoothd.write(REQUEST_UUID, value, offset=offset)
        assert answer["error"] == INVALID_LENGTH, name

    # Malformed writes were not wrong codes: four wrong codes still leave the run going.
    for _ in range(4):
        assert bluetoothd.write(REQUEST_UUID, encode_request(wrong(code), 0))["error"] == \
            NOT_AUTHORIZED
    assert helper.process.poll() is None

    # Reading past the end of a value.
    name = "Test Mac".encode()
    assert bluetoothd.read(INFO_UUID, offset=len(name)) == {"ok": True, "value": b""}
    assert bluetoothd.read(INFO_UUID, offset=len(name) + 1)["error"] == INVALID_OFFSET
    page = bluetoothd.read(RESPONSE_UUID)
    assert page["ok"]
    assert bluetoothd.read(RESPONSE_UUID, offset=len(page["value"]) + 400)["error"] == \
        INVALID_OFFSET

    answer = bluetoothd.enroll(code)
    assert answer["ok"] and answer["link"] == link
    assert_ends_with(helper, "complete", COMPLETE)


def test_no_bluetoothd_on_the_bus(world, bus):
    helper = world.helper(bus.address)
    helper.register(link_of(40))
    assert_ends_with(helper, "error", UNAVAILABLE)


def test_no_system_bus_at_all(world, tmp_path):
    helper = world.helper(f"unix:path={tmp_path}/no-such-socket")
    helper.register(link_of(40))
    assert_ends_with(helper, "error", UNAVAILABLE)


@pytest.mark.parametrize("options, message", [
    (["--no-adapter"], UNAVAILABLE),
    (["--late-adapter", "3000"], UNAVAILABLE),
    (["--unpowered"], POWERED_OFF),
    (["--adapters", "hci0:off,hci1:off"], POWERED_OFF),
    (["--late-power", "3000"], POWERED_OFF),
    (["--refuse-registration"], NOT_PREPARED),
    (["--refuse-advertising"], NOT_ADVERTISED),
], ids=["no adapter", "adapter long after the start", "powered off before",
        "two adapters off", "powered on long after the start", "registration refused",
        "advertising refused"])
def test_bluetooth_not_usable_from_the_start(world, bus, options, message):
    bluetoothd = world.bluetoothd(bus, *options)
    helper = world.helper(bus.address)
    helper.register(link_of(40))
    assert_ends_with(helper, "error", message)
    assert not bluetoothd.state()["advertisements"]


@pytest.mark.parametrize("adapters, used", [
    ("hci0:off,hci1:on", "/org/bluez/hci1"),
    ("hci0:on,hci1:off", "/org/bluez/hci0"),
    ("hci2:on,hci10:on", "/org/bluez/hci2"),
], ids=["built-in off, dongle on", "first on, second off", "hci2 before hci10"])
def test_the_adapter_that_is_on_serves_beside_one_that_is_off(world, bus, adapters, used):
    bluetoothd = world.bluetoothd(bus, "--adapters", adapters)
    helper, code = start_registration(world, bus)
    state = bluetoothd.state()
    assert state["adapter_path"] == used
    assert len(state["advertisements"]) == 1 and len(state["applications"]) == 1
    assert state["spare_registrations"] == []
    assert bluetoothd.enroll(code)["ok"]
    assert_ends_with(helper, "complete", COMPLETE)
    assert bluetoothd.state()["spare_registrations"] == []
    assert_nothing_left(bluetoothd)


@pytest.mark.parametrize("option", ["--late-adapter", "--late-power"],
                         ids=["adapter added", "adapter powered on"])
def test_bluetoothd_just_started_gets_its_adapter_ready_in_time(world, bus, option):
    """bluetoothd adds its adapters and powers them on a little after it takes
    its name: the registration waits for that, briefly."""
    bluetoothd = world.bluetoothd(bus, option, "150")
    helper, code = start_registration(world, bus)
    assert bluetoothd.enroll(code)["ok"]
    assert_ends_with(helper, "complete", COMPLETE)
    assert_nothing_left(bluetoothd)


def test_bluetoothd_not_answering_still_ends_the_run(world, bus):
    world.bluetoothd(bus).pause()
    helper = world.helper(bus.address)
    helper.register(link_of(40))
    assert_ends_with(helper, "error", UNAVAILABLE)


@pytest.mark.parametrize("change, message", [
    (lambda b: b.set_powered(False), POWERED_OFF),
    (lambda b: b.control.DropName(), RESTARTED),
    (lambda b: b.control.HandOver(), RESTARTED),
    (lambda b: b.control.RemoveAdapter(), UNAVAILABLE),
], ids=["powered off while advertising", "bluetoothd gone mid-run", "bluetoothd replaced mid-run",
        "adapter removed"])
def test_bluetooth_lost_while_advertising(world, bus, change, message):
    bluetoothd = world.bluetoothd(bus)
    helper, _ = start_registration(world, bus)
    change(bluetoothd)
    assert_ends_with(helper, "error", message)


@pytest.mark.parametrize("ending, message", [
    ("kill", RESTARTED),
    ("power off", POWERED_OFF),
    ("remove adapter", UNAVAILABLE),
], ids=["bluetoothd killed", "powered off", "adapter removed"])
def test_an_answer_given_right_before_the_end_reaches_the_phone(world, bus, ending, message):
    """The helper answers a burst of reads and then ends (at once when
    bluetoothd is gone): every answer it gave must leave before it does."""
    bluetoothd = world.bluetoothd(bus)
    helper, _ = start_registration(world, bus)
    reads = 50
    outcome = json.loads(bluetoothd.control.ReadThen(dbus.UInt32(1), dbus.UInt32(reads), ending,
                                                     timeout=LIMIT))
    assert outcome == {"values": [base64.b64encode(b"Test Mac").decode()] * reads, "errors": []}
    assert_ends_with(helper, "error", message)


@pytest.mark.parametrize("refusal", ["bluetoothd closed to clients", "no user admitted"])
def test_bus_refusing_access_means_unauthorized(world, refusal):
    if refusal == "no user admitted":
        bus = world.keep(PrivateBus("private_bus_no_users.conf", connect=False))
    else:
        bus = world.keep(PrivateBus("private_bus_denied.conf"))
        world.bluetoothd(bus)
    helper = world.helper(bus.address)
    helper.register(link_of(40))
    assert_ends_with(helper, "error", UNAUTHORIZED)


def threads_of(uid):
    """The processes and threads that count against `uid`'s limit now."""
    count = 0
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == uid:
                count += len(os.listdir(f"/proc/{entry}/task"))
        except OSError:
            pass  # ended meanwhile
    return count


@pytest.mark.parametrize("ending", ["no bluetoothd", "powered off while advertising"])
def test_a_thread_limit_never_ends_a_run_in_an_abort(world, bus, ending):
    """Under a limit on the user's processes and threads (RLIMIT_NPROC) no
    thread the helper starts itself ends the run in an abort: a refused input
    watch ends it with a line, the unregistrations' flushes and the bus flush
    at the end go without a thread. Limits are tried upwards from what the user
    already has, so each of those threads in turn is the first one refused.

    Root is not held by the limit, so the helper runs as nobody. GLib's own
    threads (its main context's, GDBus's) abort the process with SIGTRAP when
    refused, at any moment, which nothing here can change; and the output
    writer is the first thread of all, refused only before there is anything
    to write (SIGABRT, no line). Other processes of nobody's, should there be
    any, move every limit; each run holds to the same rules all the same."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the helper as another user whom the limit holds")
    if shutil.which("prlimit") is None:
        pytest.skip("needs prlimit (util-linux)")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("needs the user nobody, whom the limit holds")
    # The bus's directory is the test's own; nobody must reach its socket.
    os.chmod(bus.directory.name, 0o755)
    bluetoothd = world.bluetoothd(bus) if ending != "no bluetoothd" else None
    as_nobody = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                 "--clear-groups", "--"]
    usual_end = {"no bluetoothd": ["error " + UNAVAILABLE],
                 "powered off while advertising": ["ready " + READY, "error " + POWERED_OFF]}[ending]
    already = threads_of(nobody.pw_uid)
    reached_usual_end = False
    for limit in range(already + 1, already + 16):
        helper = world.helper(bus.address, wrapper=["prlimit", f"--nproc={limit}", "--", *as_nobody])
        helper.register(link_of(40))
        lines = []
        glib_bailed_out = False
        while (line := helper.next_line()) is not None:
            if line.startswith("Bail out! GLib"):
                # GLib 2.84 (Debian 13) writes a failed assertion of its own to
                # standard output, then aborts: a thread pool it got no thread for.
                glib_bailed_out = True
                continue
            event = json.loads(line)
            lines.append(f"{event['event']} {event['message']}")
            if event["event"] == "ready":
                # Ends the run while its input watch still holds a thread.
                bluetoothd.set_powered(False)
        status = helper.wait()
        errors = helper.errors()
        if bluetoothd is not None:
            bluetoothd.set_powered(True)
        outcome = f"limit {limit}: status {status}, {lines}, {errors[-200:]!r}"
        if status == -signal.SIGTRAP:
            continue  # GLib refused a thread of its own
        if status == -signal.SIGABRT and glib_bailed_out:
            continue  # the same, as GLib 2.84 reports it
        if status == -signal.SIGABRT and not lines:
            continue  # the output writer, before anything was written
        if status == 126 and b"setpriv: failed to execute" in errors:
            continue  # nobody's other processes left no room to start at all
        assert not glib_bailed_out, outcome
        assert status == 0 and errors == b"", outcome
        assert lines in (usual_end, ["error " + NOT_STARTED]), outcome
        reached_usual_end = reached_usual_end or lines == usual_end
    assert reached_usual_end, "no limit let the run reach its usual end"


@pytest.mark.parametrize("cancel", ["second line", "end of input"])
def test_cancelling_ends_without_a_line(world, bus, cancel):
    world.bluetoothd(bus)
    helper, _ = start_registration(world, bus)
    if cancel == "second line":
        helper.send("stop")
    else:
        helper.close_input()
    assert helper.next_line() is None
    assert helper.wait() == 0


@pytest.mark.parametrize("mode", ["status", "authorize"])
@pytest.mark.parametrize("setting, word", [
    ("bluetoothd allowed", "authorized"),
    ("bus refuses bluetoothd", "denied"),
    ("bus admits no user", "denied"),
    ("no bluetoothd", "authorized"),
    ("bluetoothd not answering", "authorized"),
    ("bus not answering", "authorized"),
    ("no system bus", "authorized"),
])
def test_permission_modes_print_one_word(world, mode, setting, word, tmp_path):
    bus = None
    if setting == "bus admits no user":
        bus = world.keep(PrivateBus("private_bus_no_users.conf", connect=False))
    elif setting != "no system bus":
        bus = world.keep(PrivateBus("private_bus_denied.conf" if "refuses" in setting
                                    else "private_bus.conf"))
        if setting not in ("no bluetoothd", "bus not answering"):
            bluetoothd = world.bluetoothd(bus)
            if setting == "bluetoothd not answering":
                bluetoothd.pause()
    if setting == "bus not answering":
        bus.pause()
    address = bus.address if bus else f"unix:path={tmp_path}/no-such-socket"
    helper = world.helper(address, mode)
    assert helper.next_line() == word
    assert helper.next_line() is None
    assert helper.wait() == 0


def test_only_bluetoothd_may_speak_for_a_phone(world, bus):
    bluetoothd = world.bluetoothd(bus)
    helper, code = start_registration(world, bus)
    state = bluetoothd.state()
    app, advertisement = state["applications"][0], state["advertisements"][0]

    def on(path):
        return bus.connection.get_object(app["sender"], path, introspect=False)

    options = dbus.Dictionary({"device": dbus.ObjectPath("/org/bluez/hci0/dev_00_00_00_00_00_01")},
                              signature="sv")
    characteristic = "org.bluez.GattCharacteristic1"
    impostures = {
        "ReadValue": lambda: on(app["characteristics"][INFO_UUID]).ReadValue(
            options, dbus_interface=characteristic, timeout=10),
        "WriteValue": lambda: on(app["characteristics"][REQUEST_UUID]).WriteValue(
            dbus.ByteArray(encode_request(code, 0)), options, dbus_interface=characteristic,
            timeout=10),
        "Release": lambda: on(advertisement["path"]).Release(
            dbus_interface="org.bluez.LEAdvertisement1", timeout=10),
        "TxPower": lambda: on(advertisement["path"]).Set(
            "org.bluez.LEAdvertisement1", "TxPower", dbus.Int16(20, variant_level=1),
            dbus_interface="org.freedesktop.DBus.Properties", timeout=10),
    }
    for name, call in impostures.items():
        with pytest.raises(dbus.DBusException) as refused:
            call()
        assert refused.value.get_dbus_name() == "org.bluez.Error.NotPermitted", name
    # Anyone may ask what lives below the advertisement: nothing.
    assert on(advertisement["path"]).GetManagedObjects(
        dbus_interface="org.freedesktop.DBus.ObjectManager", timeout=10) == {}
    # bluetoothd's own TxPower stands; the impostor's value did not take.
    assert on(advertisement["path"]).Get(
        "org.bluez.LEAdvertisement1", "TxPower",
        dbus_interface="org.freedesktop.DBus.Properties", timeout=10) == 7

    # The real path still works afterwards, and the advertisement was not released.
    assert bluetoothd.read(INFO_UUID) == {"ok": True, "value": b"Test Mac"}
    assert bluetoothd.enroll(code)["ok"]
    assert_ends_with(helper, "complete", COMPLETE)
    assert "UnregisterAdvertisement" in bluetoothd.events()
    assert_nothing_left(bluetoothd)


def test_long_names_are_cut_by_characters_and_read_in_parts(world, bus):
    bluetoothd = world.bluetoothd(bus)
    word = "Mac 👩🏽‍💻 "  # 6 characters in 20 bytes: the emoji is one character of 15 bytes
    helper, code = start_registration(world, bus, name=word * 20)
    advertised = bluetoothd.state()["advertisements"][0]["properties"]["LocalName"]
    assert advertised == "Mac 👩🏽‍💻 Mac ", "what fits the 29 bytes of the scan response"
    answer = bluetoothd.enroll(code)
    assert answer["ok"], answer
    # 262 bytes: more than one read carries, so the phone read it in parts by offset.
    assert answer["info"] == word * 13 + "Ma"
    assert_ends_with(helper, "complete", COMPLETE)


@pytest.mark.parametrize("name, on_air", [
    ("Küchen-Mac", "Küchen-Mac"),
    ("a" * 29, "a" * 29),
    ("a" * 30, "a" * 29),
    ("Ä" * 40, "Ä" * 14),
    ("Mac 👩🏽‍💻 " * 5, "Mac 👩🏽‍💻 Mac "),
    ("क्ष" * 10, "क्ष" * 3),
    ("", None),
], ids=["short", "exactly the room", "one byte over", "two-byte letters", "emoji",
        "conjuncts", "empty"])
def test_a_phone_in_general_discovery_finds_the_mac_by_service_and_name(world, bus, name,
                                                                        on_air):
    bluetoothd = world.bluetoothd(bus)
    helper, code = start_registration(world, bus, name=name)
    found = json.loads(bluetoothd.control.Discover(dbus.UInt32(1)))["devices"]
    assert len(found) == 1, "a central in general discovery lists only discoverable advertisers"
    assert found[0]["services"] == [SERVICE_UUID], "the service UUID is in the advertising data"
    # Valid UTF-8, whole characters: the phone shows the name.
    assert found[0]["name"] == on_air
    # The adapter itself was not made discoverable.
    adapter = bus.connection.get_object("org.bluez", "/org/bluez/hci0", introspect=False)
    assert not adapter.Get("org.bluez.Adapter1", "Discoverable",
                           dbus_interface="org.freedesktop.DBus.Properties")
    # info keeps the whole name (up to 80 characters).
    assert bluetoothd.enroll(code)["info"] == name
    assert_ends_with(helper, "complete", COMPLETE)


@pytest.mark.parametrize("leaves_after_ms", [100, 1500, 60000],
                         ids=["quickly", "slower than the grace", "never"])
def test_bluetoothd_stopped_normally_is_a_restart(world, bus, leaves_after_ms):
    """SIGTERM: bluetoothd powers the adapter off and drops its manager
    interfaces, later releases what it holds and leaves the bus; one that
    lingers is reported as restarting all the same, within a bound."""
    bluetoothd = world.bluetoothd(bus)
    helper, _ = start_registration(world, bus)
    started = time.monotonic()
    bluetoothd.control.Stop(dbus.UInt32(leaves_after_ms))
    assert_ends_with(helper, "error", RESTARTED)
    assert time.monotonic() - started < min(leaves_after_ms / 1000, 3) + 2.5
    assert bluetoothd.state()["errors"] == [], "Release was answered"


def test_a_power_off_is_reported_within_half_a_second(world, bus):
    bluetoothd = world.bluetoothd(bus)
    helper, _ = start_registration(world, bus)
    started = time.monotonic()
    bluetoothd.set_powered(False)
    assert helper.next_event() == {"event": "error", "message": POWERED_OFF}
    assert time.monotonic() - started < 0.5
    assert helper.next_line() is None
    assert helper.wait() == 0
    assert_nothing_left(bluetoothd)


@pytest.mark.parametrize("agent", ["none", "refuse"])
def test_without_pairing_the_phone_cannot_reach_the_encrypted_characteristics(world, bus, agent):
    bluetoothd = world.bluetoothd(bus)
    bluetoothd.control.SetAgent(agent)
    helper, code = start_registration(world, bus)
    assert bluetoothd.read(INFO_UUID) == {"ok": True, "value": b"Test Mac"}, "info needs no pairing"
    answer = bluetoothd.write(REQUEST_UUID, encode_request(code, 0))
    assert (answer["ok"], answer["att"]) == (False, 0x0E), answer
    assert bluetoothd.read(RESPONSE_UUID)["att"] == 0x0E
    assert "paired" not in bluetoothd.events()
    # The helper heard nothing and keeps waiting; once an agent is there, the
    # same phone pairs and enrolls.
    assert helper.lines.empty() and helper.process.poll() is None
    bluetoothd.control.SetAgent("accept")
    assert bluetoothd.enroll(code)["ok"]
    assert_ends_with(helper, "complete", COMPLETE)


def test_pairing_started_by_bluetoothd_before_the_first_write(world, bus):
    bluetoothd = world.bluetoothd(bus)
    helper, code = start_registration(world, bus)
    assert json.loads(bluetoothd.control.Pair(dbus.UInt32(1)))["ok"]
    assert bluetoothd.enroll(code)["ok"]
    assert_ends_with(helper, "complete", COMPLETE)
    assert bluetoothd.events().count("paired") == 1


def test_a_run_without_a_pairing_agent_expires_with_nothing_left_registered(world, bus):
    """Slow: the registration's whole lifetime of 120 s."""
    bluetoothd = world.bluetoothd(bus, "--no-agent")
    started = time.monotonic()
    helper, code = start_registration(world, bus)
    assert bluetoothd.enroll(code)["att"] == 0x0E
    assert helper.next_event(limit=140) == {"event": "expired", "message": EXPIRED}
    assert 119 < time.monotonic() - started < 135
    assert helper.next_line() is None
    assert helper.wait() == 0
    assert_nothing_left(bluetoothd)
