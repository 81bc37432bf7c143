"""Clients that read slowly but steadily, through the real daemon with an I/O
time-out of a few seconds: the time-out is a time without progress, so a
client that keeps taking bytes gets its whole answer however long it takes,
from an origin that states the length (nginx) and from one that sends its
body in chunks (scripted), every rate at once on one proxy. A client that
takes nothing for the time-out is let go, with its log line, while a
steady reader beside it goes on."""
import hashlib
import os
import socket
import subprocess
import time

import pytest

from conftest import WAIT_BOUND, free_port, wait_for
from nginx_origin import running_nginx
from test_request_road import origin_factory  # noqa: F401

BODY_SIZE = 3 * 1024 * 1024
# A body the system's socket buffers cannot hold for a client that reads
# nothing (a send buffer grows to a few megabytes).
STALL_SIZE = 16 * 1024 * 1024
# The proxy's I/O time-out: far below how long any of these readers takes.
IO_TIMEOUT = 5
RATES = ["16k", "32k", "64k", "128k"]


def body_bytes(size, seed):
    """Deterministic bytes that do not compress."""
    blocks = []
    for counter in range((size + 31) // 32):
        blocks.append(hashlib.sha256(b"%s-%d" % (seed, counter)).digest())
    return b"".join(blocks)[:size]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def rate_bytes(rate):
    return int(rate[:-1]) * 1024


class SlowCurl:
    """curl through the proxy, reading at `rate` (--limit-rate), in the
    background; the body into a file."""

    def __init__(self, proxy, url, workdir, name, rate):
        self.body_path = os.path.join(workdir, name + ".body")
        # As long as the reader needs, and a bound for a busy host on top.
        self.limit = int(BODY_SIZE / rate_bytes(rate) * 2 + WAIT_BOUND)
        self.process = subprocess.Popen(
            ["curl", "-sS", "--limit-rate", rate, "--max-time", str(self.limit),
             "-x", "http://127.0.0.1:%d" % proxy.port, "-o", self.body_path, url],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def result(self):
        """(curl's exit code, its message, the body)."""
        _, errors = self.process.communicate(timeout=self.limit + WAIT_BOUND)
        body = b""
        if os.path.exists(self.body_path):
            with open(self.body_path, "rb") as f:
                body = f.read()
        return self.process.returncode, errors.decode(errors="replace").strip(), body


@pytest.fixture
def length_origin(workdir):
    """nginx serving bodies from files, with their Content-Length: a
    function of the size giving (URL, body)."""
    folder = os.path.join(workdir, "www")
    os.makedirs(folder)
    bodies = {}
    for size in (BODY_SIZE, STALL_SIZE):
        bodies[size] = body_bytes(size, b"length")
        with open(os.path.join(folder, "%d.bin" % size), "wb") as f:
            f.write(bodies[size])
    os.chmod(folder, 0o755)
    port = free_port()
    server = "listen 127.0.0.1:%d; root %s; location / { }" % (port, folder)
    with running_nginx(workdir, port, server):
        yield lambda size: ("http://127.0.0.1:%d/%d.bin" % (port, size), bodies[size])


@pytest.fixture
def chunked_origin(origin_factory):  # noqa: F811
    """A scripted origin sending bodies in chunks of 32 KB as fast as the
    proxy takes them (the size is the path): a function of the size giving
    (URL, body)."""
    bodies = {size: body_bytes(size, b"chunked") for size in (BODY_SIZE, STALL_SIZE)}

    def script(request, client):
        # A reader at 16 KB/s holds the proxy, and so this origin, for minutes.
        client.settimeout(None)
        size = int(request.split(b" ")[1].rsplit(b"/", 1)[1].split(b".")[0])
        body = bodies[size]
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n")
        for at in range(0, len(body), 32768):
            piece = body[at:at + 32768]
            client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        client.sendall(b"0\r\n\r\n")
        return "close"

    origin = origin_factory(script)
    return lambda size: ("http://127.0.0.1:%d/%d.bin" % (origin.port, size), bodies[size])


def test_steady_slow_readers_get_their_whole_answers(proxy_factory, workdir, length_origin,
                                                     chunked_origin):
    """Every rate from 16 to 128 KB/s, both framings, all at once: each
    reader takes far longer than the I/O time-out and gets the body whole
    (curl checks the length and the last chunk); no transfer failure is
    logged."""
    proxy = proxy_factory(timeout=IO_TIMEOUT, maxdownload="1M")
    origins = {"length": length_origin, "chunked": chunked_origin}
    readers = {(framing, rate): SlowCurl(proxy, origins[framing](BODY_SIZE)[0], workdir,
                                         "%s-%s" % (framing, rate), rate)
               for framing in sorted(origins) for rate in RATES}
    problems = []
    for (framing, rate), reader in sorted(readers.items()):
        code, message, body = reader.result()
        expected = origins[framing](BODY_SIZE)[1]
        if code != 0 or sha(body) != sha(expected):
            problems.append("%s at %s/s: curl %d (%s), %d of %d bytes"
                            % (framing, rate, code, message, len(body), len(expected)))
    log = proxy.log()
    assert not problems, "\n".join(problems) + "\n" + log[-3000:]
    assert "did not take the relayed data in time" not in log
    assert "transfer failed" not in log


def read_head(client):
    received = b""
    while b"\r\n\r\n" not in received:
        piece = client.recv(4096)
        assert piece, received
        received += piece
    return received


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_client_that_reads_nothing_is_let_go_after_the_time_out(
        proxy_factory, workdir, length_origin, chunked_origin, framing):
    """A client that takes its answer's header and then nothing is let go
    once it took nothing for the I/O time-out: the log says so and the
    proxy ends the connection, while a steady reader of the same body on
    the same proxy gets it whole."""
    proxy = proxy_factory(timeout=IO_TIMEOUT, maxdownload="1M")
    url, expected = {"length": length_origin, "chunked": chunked_origin}[framing](STALL_SIZE)
    steady_url, steady_body = {"length": length_origin,
                               "chunked": chunked_origin}[framing](BODY_SIZE)
    steady = SlowCurl(proxy, steady_url, workdir, "steady", "128k")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND) as stalled:
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        stalled.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode())
        asked = time.monotonic()
        read_head(stalled)
        line = "client did not take the relayed data in time"
        assert wait_for(lambda: line in proxy.log(), WAIT_BOUND * 2), proxy.log()[-3000:]
        # Not before it had taken nothing for the time-out.
        assert time.monotonic() - asked >= IO_TIMEOUT
        # The proxy has let it go: what it still holds for it ends, never
        # as a whole body.
        stalled.settimeout(WAIT_BOUND)
        received = 0
        try:
            while True:
                piece = stalled.recv(65536)
                if not piece:
                    break
                received += len(piece)
        except ConnectionResetError:
            pass
        assert received < len(expected)
    code, message, body = steady.result()
    assert code == 0 and sha(body) == sha(steady_body), (code, message, len(body))
    assert wait_for(lambda: "transfer failed" in proxy.log())
