"""Peers that stop reading, through the real daemon with an I/O time-out of a
few seconds and a worker pool made small, so that a worker held in a send
would show: a server that reads the request's header and then takes nothing
of its body, and a client that pours requests for a small answer without
reading one. Each is let go once it took nothing for the time-out - its
connection failed, never counted a success - the log says so, and other
clients are answered meanwhile."""
import os
import socket
import threading
import time

import pytest

from conftest import (WAIT_BOUND, HttpReader, config_text, read_to_close, stopped_reader_bound,
                      wait_for)
from loopback_peer import LoopbackPeer
from test_cache import answer, cache_section, fetch
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

IO_TIMEOUT = 3
# Let go within the time-out and a generous margin for a busy machine.
LET_GO_BOUND = IO_TIMEOUT + WAIT_BOUND
# Thread slots (option -t): the main thread and the service threads of this
# configuration take 15, which leaves two workers: with one held for ever,
# a single one would serve every other client.
THREAD_SLOTS = "17"


@pytest.fixture
def small_proxy(daemon_factory, workdir):
    """A daemon with few workers and the I/O time-out above, caching, its
    upload buffer large enough to hold a body the system's buffers towards
    a server cannot."""
    def make(**settings):
        path = os.path.join(workdir, "kestrivan-small.xml")
        with open(path, "w") as f:
            f.write(config_text(timeout=IO_TIMEOUT, maxupload="64M",
                                extra_sections=cache_section(), **settings))
        return daemon_factory(extra_args=["-t", THREAD_SLOTS], config=path).start() \
            .wait_listening()
    return make


class StoppedServer(LoopbackPeer):
    """An origin that reads a request's header and then nothing: its body
    stays in the system's buffers, which fill. Other requests are answered
    at once."""

    def __init__(self):
        self.held = []
        self.headers = []
        LoopbackPeer.__init__(self)

    def handle(self, peer):
        # A small window, so that it fills soon.
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                piece = peer.recv(1)
                if not piece:
                    return
                head += piece
        except OSError:
            return
        self.headers.append(head)
        if head.startswith(b"POST"):
            self.held.append(peer)  # and never read again
            return
        with peer:
            peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")

    def stop(self):
        LoopbackPeer.stop(self)
        for peer in self.held:
            peer.close()


@pytest.fixture
def stopped_server():
    server = StoppedServer()
    yield server
    server.stop()


def answered_meanwhile(proxy, port):
    """A client on a connection of its own gets its answer in time (one the
    full thread table refused tries again)."""
    def answered():
        try:
            with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND) as other:
                other.sendall(b"GET http://127.0.0.1:%d/other HTTP/1.1\r\nHost: x\r\n"
                              b"Connection: close\r\n\r\n" % port)
                return read_to_close(other).endswith(b"ok\n")
        except OSError:
            return False
    return wait_for(answered)


# (case, request body framing, body size): the body buffered whole first
# (it fits the upload buffer) and sent in one piece, or too large for it
# and relayed as it comes; with its length or in chunks.
BODIES = [
    ("buffered", "length", 24 * 1024 * 1024),
    ("buffered from chunks", "chunked", 24 * 1024 * 1024),
    ("relayed", "length", 80 * 1024 * 1024),
    ("relayed in chunks", "chunked", 80 * 1024 * 1024),
]


@pytest.mark.parametrize("name,framing,size", BODIES, ids=[c[0] for c in BODIES])
def test_a_server_that_stops_reading_a_request_body_is_let_go(small_proxy, stopped_server,
                                                              name, framing, size):
    """The server takes the header and nothing of the body: the send gives
    up once the server took nothing for the time-out, the log says so, the
    client gets the proxy's failure page within a bound of the time-out,
    and a client beside it is answered meanwhile and afterwards."""
    proxy = small_proxy()
    url = b"http://127.0.0.1:%d/upload" % stopped_server.port
    if framing == "length":
        head = b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (url, size)
        body = b"b" * size
    else:
        head = b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % url
        piece = b"4000\r\n" + b"c" * 0x4000 + b"\r\n"
        body = piece * (size // 0x4000) + b"0\r\n\r\n"
    client = socket.create_connection(("127.0.0.1", proxy.port), timeout=LET_GO_BOUND)

    def pour():
        try:
            client.sendall(head + body)
        except OSError:
            pass  # the proxy ended the connection with the body unread
    pouring = threading.Thread(target=pour, daemon=True)
    asked = time.monotonic()
    pouring.start()
    try:
        assert wait_for(lambda: stopped_server.held), "the upload never reached the server"
        line = "network: [IP: 127.0.0.1] server did not take the relayed data in time"
        assert wait_for(lambda: line in proxy.log(), LET_GO_BOUND), proxy.log()[-3000:]
        assert answered_meanwhile(proxy, stopped_server.port)
        # What the client sees: the proxy's page for a server that failed,
        # not an answer passed for the server's.
        reply = HttpReader(client).response()
        assert reply is not None and reply[0].split(" ")[1] in ("502", "503", "504"), reply
        assert time.monotonic() - asked < LET_GO_BOUND + WAIT_BOUND
        # Its worker let it go.
        assert wait_for(lambda: "127.0.0.1 disconnected after making 1 requests" in proxy.log())
    finally:
        client.close()
        pouring.join(WAIT_BOUND)
    assert answered_meanwhile(proxy, stopped_server.port)


def test_a_client_that_pours_requests_without_reading_is_let_go(small_proxy, origin_factory):
    """A client that sends request after request for a small cached answer
    and reads none: once its buffers are full and it took nothing for the
    time-out, its connection ends, the log says so, its last record counts
    what it received, and other clients are answered meanwhile."""
    origin = origin_factory(lambda request, client: answer(
        client, "Cache-Control: max-age=600\r\nContent-Type: text/plain\r\n", b"x" * 100))
    proxy = small_proxy()
    assert fetch(proxy, origin.port, "/small")[2] == b"x" * 100  # stored
    request = b"GET http://127.0.0.1:%d/small HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", proxy.port))
    stop = threading.Event()

    def pour():
        try:
            while not stop.is_set():
                client.sendall(request * 100)
        except OSError:
            pass
    pouring = threading.Thread(target=pour, daemon=True)
    pouring.start()
    try:
        line = "network: [IP: 127.0.0.1] client did not take the relayed data in time"
        failed = "client did not take the relayed data in time"
        assert wait_for(lambda: failed in proxy.log(), stopped_reader_bound(IO_TIMEOUT)), \
            proxy.log()[-3000:]
        assert line in proxy.log()
        assert fetch(proxy, origin.port, "/small")[2] == b"x" * 100
        assert wait_for(lambda: "disconnected after making" in proxy.log().split(line, 1)[1])
    finally:
        stop.set()
        client.close()
        pouring.join(WAIT_BOUND)
    # Every record of the poured connection counts a whole body but the
    # last ones, cut where the client stopped taking bytes.
    records = [parse_native(r) for r in native_lines(proxy)]
    assert records and all(int(r["size"]) <= 100 for r in records)
