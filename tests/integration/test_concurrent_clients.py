"""Two hundred clients at once through one daemon for twenty seconds, and
then the orderly stop (SIGTERM) in the middle of their traffic: groups of
clients that follow copies let go as they grow past the largest object,
groups that follow copies that are kept and then read them back, and
clients that make short requests one after the other, each leaving its
records and its error-log line; with or without a hang-up (SIGHUP) just
before the stop. Every answer that came before the stop is whole, the
origin's to the byte; one that the stop met is whole or visibly cut; every
log line is whole; the daemon ends in order; and a daemon built with the
thread sanitizer (scripts/tsan-check.sh) reports nothing."""
import functools
import hashlib
import os
import random
import re
import signal
import socket
import threading
import time

import pytest

from conftest import WAIT_BOUND, Daemon, config_text, sanitizer_reports, wait_for
from test_cache_fillers import NO_LONGER_KEPT, roomy, unframed
from test_cache_followers import disk_cache
from test_request_road import NATIVE, native_lines, origin_factory  # noqa: F401 (fixture)

LOAD_SECONDS = 20
# The largest object the cache keeps, and the bodies on either side of it.
MAX_SIZE = "1M"
LET_GO_SIZE = 1536 * 1024
KEPT_SIZE = 256 * 1024
SHORT_SIZE = 300
# The origin sends the first two kinds in paced pieces, so that a group's
# followers join a copy while it is being filled.
PIECE = 64 * 1024
PAUSE = 0.02
# (kind, groups, clients in each): 200 clients in all.
GROUPS = [("let-go", 15, 8), ("kept", 5, 8), ("short", 40, 1)]
# One client's wait for an answer: generous, for a sanitized daemon on a
# busy host.
CLIENT_BOUND = WAIT_BOUND * 4

# What begins every error-log line.
STAMP = re.compile(r"\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] ")


@functools.lru_cache(maxsize=None)
def body(path):
    """The origin's body of a path: its own bytes, of its kind's size."""
    size = {"let-go": LET_GO_SIZE, "kept": KEPT_SIZE}.get(path.split("/")[1], SHORT_SIZE)
    return random.Random(path).randbytes(size)


@functools.lru_cache(maxsize=None)
def digest(data):
    return hashlib.sha256(data).hexdigest()


def origin_script(request, client):
    path = request.split(b" ", 2)[1].decode()
    data = body(path)
    if path.startswith("/short/"):
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(data), data))
        return None
    chunked = path.startswith("/let-go/")
    client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                   b"Content-Type: application/octet-stream\r\n"
                   + (b"Transfer-Encoding: chunked\r\n" if chunked
                      else b"Content-Length: %d\r\n" % len(data)) + b"\r\n")
    for at in range(0, len(data), PIECE):
        piece = data[at:at + PIECE]
        client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        time.sleep(PAUSE)
    if chunked:
        client.sendall(b"0\r\n\r\n")
    return None


class Outcomes:
    """What every client got: (path, the time its answer ended, what was
    wrong with it or None, whether it was whole)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, path, problem, whole):
        with self.lock:
            self.items.append((path, time.monotonic(), problem, whole))


def fetch(proxy_port, origin_port, path):
    """(what is wrong with the answer or None, whether it is whole) of one
    GET on a connection of its own. An answer that is not whole must be a
    visibly cut piece of the body."""
    url = "http://127.0.0.1:%d%s" % (origin_port, path)
    received = []
    try:
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=CLIENT_BOUND) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % url.encode())
            while True:
                piece = s.recv(1 << 18)
                if not piece:
                    break
                received.append(piece)
    except OSError:
        pass  # a reset: judged by what came before it
    head, _, rest = b"".join(received).partition(b"\r\n\r\n")
    if not head:
        return None, False
    status = head.split(b"\r\n", 1)[0]
    if not status.startswith(b"HTTP/1.1 200 "):
        return "%s: %r" % (path, status), False
    data, whole = unframed(head, rest)
    expected = body(path)
    if whole and digest(data) != digest(expected):
        return "%s: a whole answer of %d bytes that is not the origin's %d" % (
            path, len(data), len(expected)), True
    if not whole and expected[:len(data)] != data:
        return "%s: a cut answer that is not the start of the body" % path, False
    return None, whole


def group_client(proxy, origin, kind, group, barrier, stop_at, outcomes):
    """One client of a group: round after round, the group's clients ask for
    the round's object together (the first fills its copy, the others follow
    it); a kept one is asked for once more, from the cache."""
    rounds = 0
    try:
        while time.monotonic() < stop_at:
            try:
                barrier.wait(CLIENT_BOUND)
            except threading.BrokenBarrierError:
                return
            if time.monotonic() >= stop_at:
                return
            path = "/%s/g%d-r%d" % (kind, group, rounds)
            for _ in range(2 if kind == "kept" else 1):
                outcomes.add(path, *fetch(proxy.port, origin.port, path))
            rounds += 1
    finally:
        barrier.abort()  # the others of the group stop too


def short_client(proxy, origin, number, stop_at, outcomes):
    sequence = 0
    while time.monotonic() < stop_at:
        path = "/short/c%d-%d" % (number, sequence)
        outcomes.add(path, *fetch(proxy.port, origin.port, path))
        sequence += 1


# The last step of a hang-up: the listeners closed, the cache saved, the
# idle connections closed.
HANGUP_DONE = "error: failure opening file descriptor, attempting to free resources"


@pytest.mark.parametrize("hangup", [False, True], ids=["SIGTERM", "SIGHUP then SIGTERM"])
def test_two_hundred_clients_then_the_orderly_stop(workdir, origin_factory, hangup):  # noqa: F811
    origin = origin_factory(origin_script)
    config = os.path.join(workdir, "kestrivan.xml")
    with open(config, "w") as f:
        f.write(config_text(extra_sections=roomy(disk_cache(workdir), max_size=MAX_SIZE),
                            timeout=int(WAIT_BOUND)))
    proxy = Daemon(workdir, config=config)
    try:
        proxy.start().wait_listening()
        outcomes = Outcomes()
        stop_at = time.monotonic() + LOAD_SECONDS
        clients = []
        for kind, groups, size in GROUPS:
            for group in range(groups):
                if kind == "short":
                    clients.append(threading.Thread(
                        target=short_client, args=(proxy, origin, group, stop_at, outcomes)))
                    continue
                barrier = threading.Barrier(size)
                clients += [threading.Thread(
                    target=group_client,
                    args=(proxy, origin, kind, group, barrier, stop_at, outcomes))
                    for _ in range(size)]
        assert len(clients) == 200
        for client in clients:
            client.daemon = True
            client.start()
        assert wait_for(lambda: time.monotonic() >= stop_at, LOAD_SECONDS + WAIT_BOUND)
        # The stop comes while the last requests are under way; a hang-up
        # before it, which lets them go on.
        stopped_at = time.monotonic()
        if hangup:
            proxy.signal(signal.SIGHUP)
            assert wait_for(lambda: HANGUP_DONE in proxy.log()), proxy.log()[-3000:]
        proxy.signal(signal.SIGTERM)
        status = proxy.wait()
        for client in clients:
            client.join(CLIENT_BOUND + WAIT_BOUND)
        assert not any(client.is_alive() for client in clients), "a client never ended"
    finally:
        proxy.stop()

    reports = sanitizer_reports(proxy)
    assert not reports, reports[:20000]
    assert status == 0, proxy.log()[-3000:]

    items = list(outcomes.items)
    problems = [problem for _, _, problem, _ in items if problem is not None]
    assert not problems, "%d of %d answers wrong, such as:\n%s" % (
        len(problems), len(items), "\n".join(problems[:10]))
    before = [(path, whole) for path, ended, _, whole in items if ended < stopped_at]
    short_before = [path for path, whole in before if not whole]
    assert not short_before, "%d answers ended before the stop were cut, such as %s" % (
        len(short_before), short_before[:5])
    for kind, _, _ in GROUPS:
        assert any(path.startswith("/%s/" % kind) for path, _ in before), (kind, len(items))

    # The copies that grew past the largest object were let go while
    # followed, and their followers were served from them.
    log = proxy.log()
    assert re.search(NO_LONGER_KEPT % r"\S+", log, re.M), log[-3000:]
    records = [NATIVE.match(line) for line in native_lines(proxy)]
    assert all(records), [line for line in native_lines(proxy) if not NATIVE.match(line)][:5]
    hits = [r for r in records if r.group(2) == "TCP_HIT" and "/let-go/" in r.group(6)]
    assert hits, "no follower of a copy let go"
    # Every error-log line is whole: its stamp at its start, no other line
    # within it.
    lines = [line for line in log.split("\n") if line]
    broken = [line for line in lines if not STAMP.match(line) or len(STAMP.findall(line)) != 1]
    assert lines and not broken, broken[:5]
    # Every answer whole before the stop has its record.
    recorded = {r.group(6) for r in records}
    unrecorded = {path for path, whole in before if whole} - {
        re.sub(r"^http://[^/]+", "", url) for url in recorded}
    assert not unrecorded, sorted(unrecorded)[:5]
