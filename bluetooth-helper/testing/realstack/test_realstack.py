"""VeskBluetooth against the real bluetoothd: Debian's BlueZ on the kernel's
Bluetooth stack, with btvirt's virtual controllers on one shared air. The
helper takes hci0 (the first adapter); the scripted phones are centrals on
hci1 and hci2 of the same bluetoothd. Runs inside the machine that vm.py
starts; each scenario gets a fresh bluetoothd with empty storage."""

import time

import pytest

import phone as phones
import stack
from advertising import parse_ad
from enrollment_wire import INFO_UUID, REQUEST_UUID, RESPONSE_UUID, SERVICE_UUID, encode_request

PREFIX = "veskremote://setup?"
READY = "Waiting for your iPhone…"
COMPLETE = "Connection details sent. Your iPhone will verify this Mac over Tailscale."
EXPIRED = "Registration expired. Start Bluetooth registration again."
LOCKED = "Too many incorrect codes. Start a new registration."
POWERED_OFF = "Turn on Bluetooth on this Mac, then try again."
RESTARTED = "Bluetooth restarted. Start registration again."

NOT_AUTHORIZED = "org.bluez.Error.NotAuthorized"
LIFETIME = 120.0
SCAN_LIMIT = 20.0  # a filtered scan finds the helper within a second or two


# The backend waits 0.3 s after a power-off for bluetoothd to leave the bus.
# A stopping bluetoothd 5.66 takes longer than that between powering hci0 off
# and leaving whenever the machine is busy (measured in this machine: 0.18 to
# 0.43 s idle, up to 1.2 s with its two processors shared), and the stop is
# then reported as Bluetooth turned off. Not strict, since it passes when the
# machine is idle; remove the mark once the backend tells a stop by more
# than the time.
def link_of(length):
    return PREFIX + "".join("abcdefghij"[i % 10] for i in range(length - len(PREFIX)))


def wrong(code):
    return f"{(int(code) + 1) % 1000000:06d}"


class Scenario:
    """One registration: bluetoothd, the helper on hci0, and phones that scan
    from before the helper advertises, as a phone's app waiting for the Mac."""

    def __init__(self, world, mtu=None, agent=True):
        self.world = world
        self.bluetoothd = world.start_bluetoothd(mtu=mtu, agent=agent)
        self.address = str(self.bluetoothd.adapters()["hci0"]["Address"])
        self.helper = None
        self.started = None
        self.code = None

    def scanning_phone(self, adapter="hci1", filtered=True):
        p = self.world.phone(adapter)
        p.start_discovery([SERVICE_UUID] if filtered else None)
        return p

    def start_helper(self, link=link_of(64), name="Studio Mac"):
        self.helper = self.world.helper()
        self.started = time.monotonic()
        self.helper.register(link, name)
        ready = self.helper.next_event(limit=30)
        assert ready["event"] == "ready" and ready["message"] == READY, ready
        self.code = ready["code"]
        return self.code

    def connect(self, p):
        p.find(self.address, SCAN_LIMIT)
        p.stop_discovery()
        p.connect()
        return p

    def advertising(self):
        return self.bluetoothd.active_advertisements("hci0")

    def service_registered(self):
        uuids = self.bluetoothd.adapter_property("hci0", stack.ADAPTER, "UUIDs")
        return SERVICE_UUID in [str(u).lower() for u in uuids]

    def ends_with(self, event, message, limit=30):
        assert self.helper.next_event(limit=limit) == {"event": event, "message": message}
        assert self.helper.next_line() is None, "a second final line"
        assert self.helper.wait() == 0
        assert self.helper.errors() == b""
        self.holds_nothing()

    def holds_nothing(self):
        """bluetoothd keeps no advertisement and no service of the helper."""
        assert self.advertising() == 0
        assert not self.service_registered()


def paired_through_the_desktop_agent(world, phone):
    """The peripheral's side asked the desktop's agent (a device under hci0)."""
    asked = [device for method, device in world.agent.calls if method == "RequestAuthorization"]
    return phone.paired() and asked and all(d.startswith("/org/bluez/hci0/") for d in asked)


@pytest.mark.parametrize("length, mtu", [(64, None), (16384, 185), (16384, 48)],
                         ids=["short link", "16 KiB at MTU 185", "16 KiB at MTU 48"])
def test_enrollment(world, length, mtu):
    scenario = Scenario(world, mtu=mtu)
    phone = scenario.scanning_phone()
    link = link_of(length)
    code = scenario.start_helper(link, name="Küchen-Mac")
    assert scenario.advertising() == 1 and scenario.service_registered()

    phone.find(scenario.address, SCAN_LIMIT)
    assert phone.device_properties()["Name"] == "Küchen-Mac"  # from the scan response
    scenario.connect(phone)
    assert phone.mtu(REQUEST_UUID) == (mtu or 517)
    answer = phone.enroll(code)
    assert answer["link"] == link
    assert answer["info"] == "Küchen-Mac"
    assert answer["pages"] == -(-length // 192)
    assert paired_through_the_desktop_agent(world, phone)

    # The completing write stops advertising at once; the service stays until
    # the final line, a second later.
    stack.wait_until(lambda: scenario.advertising() == 0, "advertising to stop", 5)
    scenario.ends_with("complete", COMPLETE)
    assert time.monotonic() - scenario.started < LIFETIME


def test_five_wrong_codes_lock_the_registration(world):
    scenario = Scenario(world)
    phone = scenario.scanning_phone()
    code = scenario.start_helper()
    scenario.connect(phone)
    for attempt in range(4):
        with pytest.raises(phones.GattError) as refused:
            phone.write(REQUEST_UUID, encode_request(wrong(code), 0))
        assert refused.value.name == NOT_AUTHORIZED, attempt
        assert scenario.helper.process.poll() is None, attempt
    with pytest.raises(phones.GattError) as refused:
        phone.write(REQUEST_UUID, encode_request(wrong(code), 0))
    assert refused.value.name == NOT_AUTHORIZED
    scenario.ends_with("error", LOCKED)


def test_a_second_phone_after_the_first_is_bound(world):
    scenario = Scenario(world)
    first = scenario.scanning_phone("hci1")
    link = link_of(400)
    code = scenario.start_helper(link)
    scenario.connect(first)
    first.write(REQUEST_UUID, encode_request(code, 0))
    assert first.read(RESPONSE_UUID).startswith(b"{")

    # A second phone comes along while the first is connected, which stopped
    # the Mac's advertising, and finds the Mac when it advertises again as
    # the first leaves. A real phone hears an advertiser every interval;
    # btvirt of BlueZ 5.66 reports one only as its advertising starts or as
    # a scan starts, and the reports of a scan's start can reach the kernel
    # before its discovery runs, which drops them. One phone scans at a
    # time: btvirt of 5.80 and later hands every active scanner after the
    # first the Mac's advertising data marked as a scan response, and
    # bluetoothd makes no device of a scan response alone.
    second = scenario.scanning_phone("hci2")
    first.disconnect()

    # The session is bound to the first phone: the second, paired and with
    # the right code, gets nothing.
    scenario.connect(second)
    for action in (lambda: second.write(REQUEST_UUID, encode_request(code, 0)),
                   lambda: second.read(RESPONSE_UUID)):
        with pytest.raises(phones.GattError) as refused:
            action()
        assert refused.value.name == NOT_AUTHORIZED
    assert second.paired()
    second.disconnect()

    first.connect()
    answer = first.enroll(code)
    assert answer["link"] == link
    scenario.ends_with("complete", COMPLETE)


def test_without_a_pairing_agent_the_run_expires(world):
    """No agent on the machine's side: bluetoothd cannot authorise the phone's
    pairing, the phone's write fails, and the registration runs out its time."""
    scenario = Scenario(world, agent=False)
    phone = scenario.scanning_phone()
    code = scenario.start_helper()
    scenario.connect(phone)
    assert phone.read(INFO_UUID) == b"Studio Mac"  # no pairing needed for this
    writing = time.monotonic()
    with pytest.raises(phones.GattError) as refused:
        phone.write(REQUEST_UUID, encode_request(code, 0))
    print(f"the phone's write failed after {time.monotonic() - writing:.1f} s: {refused.value}")
    assert not phone.paired()
    assert scenario.helper.lines.empty()
    left = LIFETIME - (time.monotonic() - scenario.started)
    scenario.ends_with("expired", EXPIRED, limit=left + 15)
    assert time.monotonic() - scenario.started >= LIFETIME - 1


def test_powering_the_adapter_off(world):
    scenario = Scenario(world)
    scenario.start_helper()
    switched = time.monotonic()
    scenario.bluetoothd.set_powered("hci0", False)
    scenario.ends_with("error", POWERED_OFF, limit=10)
    # Promptly: not held back for the restart that a stopping bluetoothd announces.
    assert time.monotonic() - switched < 3


@pytest.mark.parametrize("stop", [
    pytest.param("kill", id="killed"),
    pytest.param("terminate", id="stopped normally"),
])
def test_bluetoothd_going_away(world, stop):
    scenario = Scenario(world)
    scenario.start_helper()
    getattr(scenario.bluetoothd, stop)()
    assert scenario.helper.next_event(limit=15) == {"event": "error", "message": RESTARTED}
    assert scenario.helper.next_line() is None
    assert scenario.helper.wait() == 0
    assert scenario.helper.errors() == b""
    # The next bluetoothd starts clean.
    scenario.bluetoothd = world.start_bluetoothd()
    scenario.holds_nothing()


def test_general_discovery_finds_the_mac(world):
    """What a phone's list of nearby devices runs: discovery without a filter,
    which skips advertisers that are not discoverable."""
    scenario = Scenario(world)
    air = world.air("hci1")
    phone = scenario.scanning_phone(filtered=False)
    scenario.start_helper()
    phone.find(scenario.address, 12)
    heard = air.of(scenario.address)
    primary = [dict(parse_ad(data)) for data in heard["advertising"]]
    assert primary, "nothing heard from the helper"
    for structures in primary:
        assert structures.get(0x01, b"\0")[0] & 0x02, "no LE General Discoverable flag"
        uuid = bytes.fromhex(SERVICE_UUID.replace("-", ""))[::-1]
        assert uuid in structures.get(0x07, b"") + structures.get(0x06, b""), \
            "the service UUID left the advertising data"
    # Only the advertisement is discoverable, not the whole adapter.
    assert not bool(scenario.bluetoothd.adapters()["hci0"]["Discoverable"])


def test_a_long_multibyte_name_arrives_as_valid_utf8(world):
    name = "Ä" * 40  # 80 bytes; a scan response has room for 29 bytes of name
    scenario = Scenario(world)
    air = world.air("hci1")
    phone = scenario.scanning_phone()
    scenario.start_helper(name=name)
    phone.find(scenario.address, SCAN_LIMIT)
    stack.wait_until(lambda: air.of(scenario.address)["scan response"], "a scan response", 10)
    names = [structures.get(0x09, structures.get(0x08))
             for data in air.of(scenario.address)["scan response"]
             for structures in [dict(parse_ad(data))]]
    assert names and all(n is not None for n in names), names
    for raw in names:
        assert raw.decode("utf-8") == "Ä" * 14, raw  # the most whole characters that fit
    assert str(phone.device_properties().get("Name", "")) == "Ä" * 14
    phone.stop_discovery()
    phone.connect()
    assert phone.read(INFO_UUID).decode() == name  # info keeps the whole name
