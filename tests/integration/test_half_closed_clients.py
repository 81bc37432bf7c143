"""Clients that half-close, through the real daemon: a client that sends its
request and then shuts down its sending side (what `nc -N` and some HTTP/1.0
clients do) has ended its sending, not its reading. It gets the origin's
answer byte for byte - for every method, body framing, HTTP version and
answer framing, directly and through a squid parent, and from the cache -
and its connection is then closed. A half-close inside a CONNECT tunnel
reaches the other side as a half-close, both ways. A client that resets is
gone: the proxy gives up the upstream work as before."""
import socket
import struct
import threading
import time

import pytest

from conftest import read_text, wait_for
from test_cache import cache_section
from test_parents import SQUID_OPEN, forward_section
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

BODY = bytes((i * 13 + 5) % 251 for i in range(300000))
POSTED = b"field=" + b"v" * 5000
# Longer than any wait of a case: a connection the proxy kept alive would
# still be open when the client looks.
KEEPALIVE = 60
# The proxy's I/O time-out where the test tells a given-up upstream
# connection from one that timed out.
IO_TIMEOUT = 60


def request_bytes(port, path, method, framing, version):
    url = b"http://127.0.0.1:%d%s" % (port, path.encode())
    head = b"%s %s HTTP/%s\r\nHost: 127.0.0.1:%d\r\n" % (method.encode(), url,
                                                        version.encode(), port)
    if framing == "length":
        return head + b"Content-Length: %d\r\n\r\n" % len(POSTED) + POSTED
    if framing == "chunked":
        return (head + b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n%s\r\n0\r\n\r\n"
                % (len(POSTED), POSTED))
    return head + b"\r\n"


def half_closed_exchange(proxy, request, half_closed):
    """Sends the request, shuts the sending side, sets `half_closed` and
    reads until the proxy closes: (everything received, True when it closed
    rather than the read timing out)."""
    with proxy.connect(timeout=30) as client:
        client.sendall(request)
        client.shutdown(socket.SHUT_WR)
        half_closed.set()
        received = b""
        client.settimeout(KEEPALIVE / 2)
        try:
            while True:
                piece = client.recv(65536)
                if not piece:
                    return received, True
                received += piece
        except socket.timeout:
            return received, False


def body_of_answer(received):
    """The body of one answer, taken apart by its own framing."""
    head, _, rest = received.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                return lines[0], body
            body, rest = body + rest[:size], rest[size + 2:]
    if b"content-length" in fields:
        length = int(fields[b"content-length"])
        assert len(rest) == length, (len(rest), length)
    return lines[0], rest


class SlowOrigin:
    """An origin script that answers only once the test's client has
    half-closed (and a moment later, as a slow origin does), with BODY in
    the answer framing of the request's path: /length, /chunked or /close.
    Each request body it read is kept."""

    def __init__(self):
        self.half_closed = threading.Event()
        self.bodies = []

    def __call__(self, request, client):
        self.bodies.append(request.partition(b"\r\n\r\n")[2])
        assert self.half_closed.wait(30)
        time.sleep(0.3)
        path = request.split(b" ")[1]
        if b"/length" in path:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY))
            for start in range(0, len(BODY), 100000):
                client.sendall(BODY[start:start + 100000])
            return None
        if b"/chunked" in path:
            client.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for start in range(0, len(BODY), 100000):
                piece = BODY[start:start + 100000]
                client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            client.sendall(b"0\r\n\r\n")
            return None
        client.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY)
        return "close"


# Request method and body framing, HTTP version (a chunked body needs 1.1).
REQUESTS = [("GET", None, "1.1"), ("GET", None, "1.0"), ("POST", "length", "1.1"),
            ("POST", "length", "1.0"), ("POST", "chunked", "1.1")]
ANSWERS = ["length", "chunked", "close"]


@pytest.mark.parametrize("route", ["direct", "squid parent"])
def test_a_half_closed_client_gets_the_whole_answer_then_the_close(
        proxy_factory, squid_factory, origin_factory, route):  # noqa: F811
    extra = ""
    if route == "squid parent":
        extra = forward_section(squid_factory("parent", SQUID_OPEN).port)
    proxy = proxy_factory(extra_sections=extra, keepalivetimeout=KEEPALIVE)
    cases = [(request, answer) for request in REQUESTS for answer in ANSWERS]
    for number, ((method, framing, version), answer) in enumerate(cases):
        where = "%s %s HTTP/%s, answer %s" % (method, framing, version, answer)
        script = SlowOrigin()
        origin = origin_factory(script)
        path = "/%s/%d" % (answer, number)
        before = len(native_lines(proxy))
        received, closed = half_closed_exchange(
            proxy, request_bytes(origin.port, path, method, framing, version), script.half_closed)
        status, body = body_of_answer(received)
        assert status.endswith(b" 200 OK"), (where, received[:300])
        assert body == BODY, (where, len(body))
        assert closed, where
        assert script.bodies == [POSTED if framing else b""], where
        assert wait_for(lambda: len(native_lines(proxy)) == before + 1, 10), \
            (where, read_text(proxy.access_log))
        record = parse_native(native_lines(proxy)[-1])
        assert (record["cache"], record["status"], record["size"]) == \
            ("TCP_MISS", "200", str(len(BODY))), (where, record)


def test_a_half_closed_client_is_answered_from_the_cache(proxy_factory, origin_factory):  # noqa: F811
    def script(request, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=600\r\n"
                       b"\r\n" % len(BODY) + BODY)
    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section(), keepalivetimeout=KEEPALIVE)
    # The first answer comes from the origin and is stored, the others from
    # the cache.
    for version in ("1.1", "1.1", "1.0"):
        received, closed = half_closed_exchange(
            proxy, request_bytes(origin.port, "/stored", "GET", None, version), threading.Event())
        status, body = body_of_answer(received)
        assert status.endswith(b" 200 OK") and body == BODY and closed, version
    assert len(origin.requests) == 1
    assert wait_for(lambda: len(native_lines(proxy)) == 3, 10)
    assert [parse_native(line)["cache"] for line in native_lines(proxy)] == \
        ["TCP_MISS", "TCP_HIT", "TCP_HIT"]


def reset_close(client):
    """Closes with a reset, as a client that goes away for good may."""
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


# "while its type is sniffed": a body of no type whose first bytes come, and
# then no more; the proxy waits for enough of it to sniff its type before
# the header goes out, as a browser would.
@pytest.mark.parametrize("when", ["waiting for the answer", "during the body",
                                  "while its type is sniffed"])
def test_a_client_that_resets_ends_the_upstream_work(proxy_factory, origin_factory,  # noqa: F811
                                                     when):
    reset = threading.Event()
    upstream_closed = threading.Event()

    def script(request, client):
        if when == "during the body":
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                           b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY[:1000])
        elif when == "while its type is sniffed":
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY)
                           + BODY[:1000])
        assert reset.wait(30)
        # The proxy gives up: it closes its end of this connection.
        client.settimeout(IO_TIMEOUT * 2)
        try:
            while client.recv(65536):
                pass
            upstream_closed.set()
        except ConnectionResetError:
            upstream_closed.set()
        except OSError:
            pass
        return "close"

    origin = origin_factory(script)
    # A proxy that kept waiting would hold the upstream connection for its
    # I/O time-out: the close must come well before.
    proxy = proxy_factory(timeout=IO_TIMEOUT, keepalivetimeout=KEEPALIVE)
    client = proxy.connect(timeout=30)
    client.sendall(request_bytes(origin.port, "/gone", "GET", None, "1.1"))
    if when == "during the body":
        assert client.recv(100).startswith(b"HTTP/1.1 200")
    assert wait_for(lambda: len(origin.requests) == 1, 10)
    reset_close(client)
    started = time.monotonic()
    reset.set()
    assert upstream_closed.wait(IO_TIMEOUT * 2), proxy.log()[-2000:]
    assert time.monotonic() - started < IO_TIMEOUT / 2


def tunnel_server(script):
    """A TCP server that runs script(connection) for its one connection;
    returns (port, thread)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        connection, _ = listener.accept()
        connection.settimeout(30)
        try:
            script(connection)
        finally:
            connection.close()
            listener.close()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


def read_to_end(connection):
    data = b""
    while True:
        piece = connection.recv(65536)
        if not piece:
            return data
        data += piece


def open_tunnel(proxy, port):
    client = proxy.connect(timeout=30)
    client.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
    head = b""
    while b"\r\n\r\n" not in head:
        piece = client.recv(1)
        assert piece, head
        head += piece
    assert head.startswith(b"HTTP/1.1 200"), head
    return client


@pytest.mark.parametrize("first", ["client", "server"])
def test_a_half_close_passes_through_a_tunnel_both_ways(proxy_factory, first):
    seen = {}

    def script(connection):
        if first == "client":
            # Reads to the client's end, then answers and ends.
            seen["server got"] = read_to_end(connection)
            connection.sendall(b"answer to %d bytes" % len(seen["server got"]))
        else:
            # Says its piece and ends its sending; the client's words still
            # reach it.
            connection.sendall(BODY)
            connection.shutdown(socket.SHUT_WR)
            seen["server got"] = read_to_end(connection)

    port, thread = tunnel_server(script)
    proxy = proxy_factory(connectports=str(port), keepalivetimeout=KEEPALIVE)
    client = open_tunnel(proxy, port)
    with client:
        if first == "client":
            client.sendall(POSTED)
            client.shutdown(socket.SHUT_WR)
            assert read_to_end(client) == b"answer to %d bytes" % len(POSTED)
        else:
            assert read_to_end(client) == BODY
            client.sendall(POSTED)
            client.shutdown(socket.SHUT_WR)
        thread.join(30)
        assert seen.get("server got") == POSTED
    # Both sides ended their sending: the tunnel is over, and recorded with
    # every byte it carried to the client.
    assert wait_for(lambda: len(native_lines(proxy)) == 1, 10)
    record = parse_native(native_lines(proxy)[0])
    answer = len(b"answer to %d bytes" % len(POSTED)) if first == "client" else len(BODY)
    assert (record["method"], record["size"]) == ("CONNECT", str(answer)), record
