"""Clients that send their request body slowly but steadily, through the real
daemon with an I/O time-out of a few seconds: the time-out is a time without
progress, so an upload that keeps coming reaches the origin whole however
long it takes, with a length or in chunks, small enough for the upload
buffer or streamed past it. A client that sends nothing for the time-out is
let go."""
import hashlib
import socket
import time

import pytest

from conftest import WAIT_BOUND, read_to_close, wait_for
from loopback_peer import LoopbackPeer

# The proxy's I/O time-out: far below how long each upload takes.
IO_TIMEOUT = 3
UPLOAD_BUFFER = 128 * 1024
# Bytes a second the client sends: every upload lasts several time-outs.
RATE = 16 * 1024
SIZES = {"buffered": 112 * 1024, "streamed": 160 * 1024}


def body_bytes(size):
    blocks = [hashlib.sha256(b"upload-%d" % n).digest() for n in range((size + 31) // 32)]
    return b"".join(blocks)[:size]


class EchoOrigin(LoopbackPeer):
    """Reads each request and its body (with a length or in chunks) and
    answers with the body's length and digest."""

    def __init__(self):
        self.received = []
        LoopbackPeer.__init__(self)

    @staticmethod
    def read_until(client, pending, marker):
        while marker not in pending:
            data = client.recv(65536)
            if not data:
                raise EOFError
            pending += data
        return pending.partition(marker)

    @staticmethod
    def read_count(client, pending, count):
        while len(pending) < count:
            data = client.recv(65536)
            if not data:
                raise EOFError
            pending += data
        return pending[:count], pending[count:]

    def handle(self, client):
        client.settimeout(WAIT_BOUND * 4)
        try:
            head, _, rest = self.read_until(client, b"", b"\r\n\r\n")
            fields = {}
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            body = b""
            if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
                while True:
                    size_line, _, rest = self.read_until(client, rest, b"\r\n")
                    size = int(size_line.split(b";")[0], 16)
                    if size == 0:
                        self.read_until(client, rest, b"\r\n")
                        break
                    piece, rest = self.read_count(client, rest, size + 2)
                    body += piece[:size]
            else:
                body, rest = self.read_count(client, rest, int(fields.get(b"content-length", 0)))
            self.received.append(body)
            answer = b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                           % (len(answer), answer))
        except (OSError, EOFError, ValueError):
            pass
        finally:
            client.close()


@pytest.fixture
def echo_origin():
    origin = EchoOrigin()
    yield origin
    origin.stop()


def framed(body, framing):
    """The body as the client sends it, in pieces of 4 KB."""
    if framing == "length":
        return body
    pieces = [b"%x\r\n%s\r\n" % (len(body[at:at + 4096]), body[at:at + 4096])
              for at in range(0, len(body), 4096)]
    return b"".join(pieces) + b"0\r\n\r\n"


def an_upload(proxy_factory, origin, size, framing):
    """A proxy with the short time-out, and an upload of the body of `size`
    to `origin` through it: (proxy, body, the request's head, the body as
    sent in `framing`)."""
    proxy = proxy_factory(timeout=IO_TIMEOUT, maxupload="%dK" % (UPLOAD_BUFFER // 1024))
    body = body_bytes(SIZES[size])
    frame = (b"Content-Length: %d" % len(body) if framing == "length"
             else b"Transfer-Encoding: chunked")
    url = "http://127.0.0.1:%d/upload" % origin.port
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
            b"Content-Type: application/octet-stream\r\n%s\r\n\r\n"
            % (url.encode(), origin.port, frame))
    return proxy, body, head, framed(body, framing)


def read_answer(client):
    client.settimeout(WAIT_BOUND * 2)
    return read_to_close(client, ended_by=(ConnectionResetError, socket.timeout))


@pytest.mark.parametrize("size", sorted(SIZES))
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_steady_slow_upload_reaches_the_origin_whole(proxy_factory, echo_origin, size,
                                                       framing):
    """A body sent at a steady pace, taking several time-outs in all: the
    origin gets it whole and its answer reaches the client; nothing is
    logged as timed out or failed."""
    proxy, body, head, wire = an_upload(proxy_factory, echo_origin, size, framing)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND) as client:
        client.sendall(head)
        began = time.monotonic()
        sent = 0
        while sent < len(wire):
            # Paced by the clock: a loaded host sends later, never faster.
            allowed = int(RATE * (time.monotonic() - began)) + 2048 - sent
            if allowed <= 0:
                time.sleep(0.05)
                continue
            piece = wire[sent:sent + min(allowed, 2048)]
            client.sendall(piece)
            sent += len(piece)
        took = time.monotonic() - began
        answer = read_answer(client)
    expected = b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
    log = proxy.log()
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(expected), \
        (answer[:300], took, log[-3000:])
    assert took > IO_TIMEOUT * 2
    assert "transfer failed" not in log, log[-3000:]


@pytest.mark.parametrize("size", sorted(SIZES))
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_an_upload_that_stops_is_let_go_after_the_time_out(proxy_factory, echo_origin, size,
                                                           framing):
    """A client that sends part of its body and then nothing: the proxy
    ends the exchange once nothing came for the time-out, and no whole body
    reaches the origin."""
    proxy, body, head, wire = an_upload(proxy_factory, echo_origin, size, framing)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND) as client:
        client.sendall(head + wire[:len(wire) // 2])
        began = time.monotonic()
        read_answer(client)
        assert time.monotonic() - began >= IO_TIMEOUT - 0.5
    assert body not in echo_origin.received
    assert wait_for(lambda: "transfer failed" in proxy.log() or
                    "timed out" in proxy.log() or "time-out" in proxy.log()), proxy.log()[-3000:]
