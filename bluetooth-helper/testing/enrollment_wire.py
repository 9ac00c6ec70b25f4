"""The enrollment's wire format as the phone app speaks it: the service's
identifiers, the request the phone writes and the pages it reads back, and
the phone's reassembly of the link from those pages."""

import base64
import json

# The enrollment service's identifiers and limits, as the phone app knows them.
SERVICE_UUID = "9da3e540-df89-4ef5-b9e1-91a973b47f10"
INFO_UUID = "9da3e541-df89-4ef5-b9e1-91a973b47f10"
REQUEST_UUID = "9da3e542-df89-4ef5-b9e1-91a973b47f10"
RESPONSE_UUID = "9da3e543-df89-4ef5-b9e1-91a973b47f10"
PAGE_SIZE = 192
MAXIMUM_SIZE = 16384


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
