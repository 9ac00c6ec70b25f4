"""Legacy LE advertising data: what bluetoothd builds of an advertisement's
properties (the advertising data and the scan response, 31 bytes each) and
what a phone's stack reads back from them."""

import uuid as uuids

# Advertising data: legacy advertising packets and scan responses hold 31
# bytes of length-type-value structures.
AD_MAX = 31
AD_FLAGS = 0x01
AD_UUID16_ALL = 0x03
AD_UUID128_ALL = 0x07
AD_NAME_SHORT = 0x08
AD_NAME_COMPLETE = 0x09
FLAG_LIMITED_DISCOVERABLE = 0x01
FLAG_GENERAL_DISCOVERABLE = 0x02
FLAG_NO_BREDR = 0x04
BASE_UUID_TAIL = "-0000-1000-8000-00805f9b34fb"


def ad_structure(kind, data):
    return bytes([len(data) + 1, kind]) + bytes(data)


def uuid_field(text):
    """The UUID as it travels: 16 bits for Bluetooth base UUIDs, else 128."""
    text = text.lower()
    if text.startswith("0000") and text.endswith(BASE_UUID_TAIL):
        return int(text[4:8], 16).to_bytes(2, "little")
    return uuids.UUID(text).bytes[::-1]


def advertising_data(props, adapter_discoverable):
    """The primary advertising data bluetoothd makes of an advertisement's
    properties, or ValueError when it does not fit."""
    data = b""
    discoverable = props.get("Discoverable")
    if discoverable is None:
        discoverable = adapter_discoverable
    if discoverable:
        data += ad_structure(AD_FLAGS, [FLAG_GENERAL_DISCOVERABLE | FLAG_NO_BREDR])
    short = [uuid_field(u) for u in props.get("ServiceUUIDs", []) if len(uuid_field(u)) == 2]
    long = [uuid_field(u) for u in props.get("ServiceUUIDs", []) if len(uuid_field(u)) == 16]
    if short:
        data += ad_structure(AD_UUID16_ALL, b"".join(short))
    if long:
        data += ad_structure(AD_UUID128_ALL, b"".join(long))
    if len(data) > AD_MAX:
        raise ValueError("Advertising data too long")
    return data


def scan_response(props):
    """The scan response: the name alone, shortened at a byte count when it
    does not fit, as bluetoothd does (even inside a UTF-8 sequence)."""
    name = props.get("LocalName")
    if name is None:
        return b""
    raw = name.encode("utf-8")
    room = AD_MAX - 2
    if len(raw) > room:
        return ad_structure(AD_NAME_SHORT, raw[:room])
    return ad_structure(AD_NAME_COMPLETE, raw)


def parse_ad(data):
    """The structures of advertising data, as (type, bytes) pairs; stops at a malformed length."""
    fields, position = [], 0
    while position < len(data):
        length = data[position]
        if length == 0 or position + 1 + length > len(data):
            break
        fields.append((data[position + 1], data[position + 2:position + 1 + length]))
        position += 1 + length
    return fields


def seen_by_phone(adv_data, scan_rsp):
    """What a phone's stack makes of an advertiser: its flags, services and
    name. A name that is not valid UTF-8 is not shown at all."""
    seen = {"flags": None, "services": [], "name": None, "name_complete": None}
    for kind, value in parse_ad(adv_data):
        if kind == AD_FLAGS and value:
            seen["flags"] = value[0]
        elif kind == AD_UUID128_ALL:
            for i in range(0, len(value) - 15, 16):
                seen["services"].append(str(uuids.UUID(bytes=bytes(value[i:i + 16][::-1]))))
        elif kind == AD_UUID16_ALL:
            for i in range(0, len(value) - 1, 2):
                seen["services"].append(
                    f"0000{int.from_bytes(value[i:i + 2], 'little'):04x}{BASE_UUID_TAIL}")
    for kind, value in parse_ad(scan_rsp):
        if kind in (AD_NAME_SHORT, AD_NAME_COMPLETE):
            try:
                seen["name"] = bytes(value).decode("utf-8")
            except UnicodeDecodeError:
                seen["name"] = None
            seen["name_complete"] = kind == AD_NAME_COMPLETE
    return seen


def general_discovery_keeps(seen):
    """A central in general discovery lists only discoverable advertisers."""
    flags = seen["flags"] or 0
    return bool(flags & (FLAG_GENERAL_DISCOVERABLE | FLAG_LIMITED_DISCOVERABLE))
