"""A terminal window that has stopped reading, as the process tests of the
programs that write through the bounded streams hand it to them: a
pseudo-terminal whose master nobody reads, filled until writes would block."""

import os
import select
import time

import pytest


def fill(descriptor):
    """Writes to `descriptor` until it takes no more, through the test's own description made
    non-blocking for the while; the bytes written. A terminal moves what it holds along in the
    background, so it counts as full only once a pause has made no room."""
    filled = 0
    os.set_blocking(descriptor, False)
    try:
        for piece in (b"x" * 4096, b"x"):
            took_more = True
            while took_more:
                took_more = False
                try:
                    while True:
                        filled += os.write(descriptor, piece)
                        took_more = True
                except BlockingIOError:
                    pass
                time.sleep(0.02)
    finally:
        os.set_blocking(descriptor, True)
    return filled


def reports_room(descriptor, seconds):
    poller = select.poll()
    poller.register(descriptor, select.POLLOUT)
    return any(events & select.POLLOUT for _, events in poller.poll(seconds * 1000))


class StalledTerminal:
    """`terminal` is the pseudo-terminal a program writes to, blocking as hosts hand it over,
    full; `little_room` then reads a byte at a time from the master until the terminal reports
    room again: room for a short line, less than a long one needs."""

    def __init__(self, little_room=False):
        try:
            self.master, self.terminal = os.openpty()
        except OSError as error:
            pytest.skip(f"no pseudo-terminal on this machine: {error}")
        self.filler = fill(self.terminal)
        if little_room:
            deadline = time.monotonic() + 20
            while not reports_room(self.terminal, 0.02):
                assert time.monotonic() < deadline, "the terminal never reported room"
                self.filler -= len(os.read(self.master, 1))

    def received(self):
        """What reached the terminal after its filler, read until nothing more comes for a
        moment (a terminal hands bytes on in the background, after the write that took them
        has returned); ends of lines as a terminal writes them (CR LF)."""
        got = b""
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        while poller.poll(200):
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: every writer of the terminal is gone and it is drained
                break
            if not chunk:
                break
            got += chunk
        assert got[:self.filler] == b"x" * min(self.filler, len(got)), "the filler came back changed"
        return got[self.filler:]

    def close(self):
        os.close(self.terminal)
        os.close(self.master)
