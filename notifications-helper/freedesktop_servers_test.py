"""VeskNotifications against the real freedesktop notification servers of
other desktops (dunst, xfce4-notifyd, mate-notification-daemon, mako), each in
a private session of its own (desktop_servers.py): the session bus recorded,
ALSA's default device a file per sound.

Each test runs once per server; CTest runs each server as an entry of its own
(-k with the server's name). What a server holds is read from the server where
it offers a way (dunst's history, mako's list) and otherwise from the bus: the
ids it answered and has not announced closed."""

import functools
import os
import time

import pytest

import desktop_servers
from desktop_servers import AS_SENT, EXPECTED, RUN, Session, escape_markup

BINARY = os.environ["VESK_NOTIFICATIONS"]
# What the hosts wait for: the notifications must outlive the helper
# by at least this much. Servers' sounds land within it too.
HELD_AFTER_EXIT = 2.0
# The bound the helper used to put on each call, which MATE's answer must
# pass for its test to show anything.
OLD_CALL_BOUND = 5.0

SERVERS = {
    "dunst": desktop_servers.start_dunst,
    "xfce4-notifyd": desktop_servers.start_xfce4_notifyd,
    # Its answers slowed by busy loops on its core.
    "mate-notification-daemon": functools.partial(
        desktop_servers.start_mate_notification_daemon, slowed=True),
    "mako": desktop_servers.start_mako,
}


@pytest.fixture(params=SERVERS, ids=list(SERVERS))
def server(request):
    with Session() as session:
        session.start_bus()
        instance = SERVERS[request.param](session)
        instance.recording = session.record_bus()
        yield instance


def deliver(server, elements):
    status = server.session.run_helper(BINARY, elements)
    assert status == (0, "delivered\n", ""), server.session.logs()
    time.sleep(HELD_AFTER_EXIT)


def test_a_run_of_eight_is_delivered_as_sent_and_outlives_the_helper(server):
    deliver(server, RUN)
    markup = "body-markup" in server.session.capabilities()
    posted = server.recording.posted()
    # The texts as they went out: cut, and escaped where the server reads
    # markup, so that they show as written.
    assert [(p.summary, p.body) for p in posted] == [
        (title, escape_markup(body) if markup else body) for title, body in AS_SENT]
    assert [p.error for p in posted] == [None] * len(RUN)
    if server.slowed:
        # The slowest answer (the long body's layout) took longer than the
        # helper once waited: it was waited for all the same.
        assert max(p.answer_seconds for p in posted) > OLD_CALL_BOUND, \
            [p.answer_seconds for p in posted]
    # The repeated id replaced the first notification in place.
    first, repeated = (p for p, element in zip(posted, RUN) if element["id"] == "build")
    assert repeated.replaces_id == first.id
    assert repeated.id == first.id
    # Nothing the server took was closed, but by its own expiry.
    assert [reason for _, reason in server.recording.closed() if reason != 1] == []
    shown = server.shown()
    if shown is not None:
        assert sorted(shown) == sorted(EXPECTED)
    assert server.session.sounds_played() == 1


def test_the_same_id_replaces_a_notification_of_an_earlier_run(server):
    deliver(server, [{"id": "build", "title": "Build started"}])
    deliver(server, [{"id": "build", "title": "Build finished"}])
    first, second = server.recording.posted()
    assert second.replaces_id == first.id
    assert server.recording.held() == [first.id]
    shown = server.shown()
    if shown is not None:
        assert shown == [("Build finished", "")]
    assert server.session.sounds_played() == 2


@pytest.mark.parametrize("server", ["dunst"], indirect=True)
def test_dunst_shows_the_texts_as_sent(server):
    conjunct = "\u0915\u094d\u0937"
    elements = [
        {"id": "build", "title": "Build <b>started</b>", "body": "a < b & c"},
        {"id": "tests", "title": "Tests", "body": conjunct * 2100},
        {"id": "build", "title": "Build finished", "body": "&amp; as written"},
    ]
    status = server.session.run_helper(BINARY, elements)
    assert status == (0, "delivered\n", "")
    assert sorted(server.shown()) == [
        ("Build finished", "&amp; as written"),
        ("Tests", conjunct * 2048),
    ]
