"""Clients that read slowly but steadily, through the real daemon with an I/O
time-out of a few seconds: the time-out is a time without progress, so a
client that keeps taking bytes gets its whole answer however long it takes,
from an origin that states the length (nginx) and from one that sends its
body in chunks (scripted), every rate at once on one proxy; readers that take
a piece every few seconds, whose receive windows show their progress only
now and then, on every road (relayed, from the cache, through a tunnel). A
client that takes nothing is let go once it took nothing for as long as a
closed window is given, with its log line, while a steady reader beside it
goes on."""
import hashlib
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import WAIT_BOUND, free_port, stopped_reader_bound, wait_for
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
    once it took nothing for as long as a closed window is given (at least
    the I/O time-out): the log says so and the proxy ends the connection,
    while a steady reader of the same body on the same proxy gets it
    whole."""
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
        assert wait_for(lambda: line in proxy.log(), stopped_reader_bound(IO_TIMEOUT)), \
            proxy.log()[-3000:]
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


# Readers that take a piece now and then, as a program that works on what
# it reads does: (I/O time-out, piece, pause between pieces, how long they
# must still be receiving). Between two reads the reader's receive window
# is closed, and its system frees room only now and then: far less often
# than the time-out.
PACED_READERS = [(10, 65536, 7.0, 60), (5, 32768, 3.5, 40)]
ROADS = ["relayed", "cache hit", "tunnel"]
PACED_SIZE = 8 * 1024 * 1024

PACED_CACHE = """  <cache>
    <enabled>true</enabled><serve_violations>false</serve_violations>
    <memory_size>64M</memory_size><memory_free_extra>1M</memory_free_extra>
    <min_size>0</min_size><max_size>32M</max_size><prefetch_window>60</prefetch_window>
    <icp_port>0</icp_port><icp_timeout>500</icp_timeout>
    <refresh><enabled>true</enabled><comment>all</comment><profiles></profiles>
      <cacheable>true</cacheable><min_age>0</min_age><max_age>86400</max_age>
      <max_age_no_expiry>3600</max_age_no_expiry><lm_factor>10</lm_factor></refresh>
  </cache>
"""


class StreamingServer:
    """A plain TCP server that sends `body` to every connection as fast as
    it is taken, then holds the connection: the far end of a tunnel."""

    def __init__(self, body):
        self.body = body
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self._send, args=(connection,), daemon=True).start()

    def _send(self, connection):
        try:
            connection.sendall(self.body)
        except OSError:
            pass

    def stop(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


@pytest.fixture
def roads(workdir):
    """The three roads a body takes to a client: an answer relayed from
    nginx (which forbids storing it), one served from the cache (nginx's
    file, stored), and a CONNECT tunnel to a server streaming the bytes.
    Yields a function of a proxy giving, per road, the bytes a client sends
    on a new connection; the proxy must allow CONNECT to `tunnel_port`."""
    folder = os.path.join(workdir, "www")
    for name in ("relayed", "cached"):
        os.makedirs(os.path.join(folder, name))
        with open(os.path.join(folder, name, "big.bin"), "wb") as f:
            f.write(body_bytes(PACED_SIZE, name.encode()))
    os.chmod(folder, 0o755)
    port = free_port()
    server = ("listen 127.0.0.1:%d; root %s; location /cached/ { } "
              "location /relayed/ { add_header Cache-Control no-store; }" % (port, folder))
    tunnel = StreamingServer(body_bytes(PACED_SIZE, b"tunnel"))
    with running_nginx(workdir, port, server):
        requests = {
            "relayed": b"GET http://127.0.0.1:%d/relayed/big.bin HTTP/1.1\r\nHost: x\r\n\r\n" % port,
            "cache hit": b"GET http://127.0.0.1:%d/cached/big.bin HTTP/1.1\r\nHost: x\r\n\r\n" % port,
            "tunnel": b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                      % (tunnel.port, tunnel.port),
        }
        yield tunnel.port, requests
    tunnel.stop()


def stored_copy(proxy, request):
    """Fetches the cacheable answer whole, once, so that the next request
    for it is a hit."""
    with proxy.connect() as client:
        client.sendall(request)
        head, _, rest = read_head(client).partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        received = len(rest)
        while received < length:
            piece = client.recv(1 << 20)
            assert piece, received
            received += len(piece)


class PacedReader(threading.Thread):
    """A client that sends its request, takes the answer's header, then
    `piece` bytes every `pause` seconds until `lasting` seconds have gone;
    what it saw: the header, when it took how much, and how it ended."""

    def __init__(self, proxy, request, piece, pause, lasting):
        super().__init__(daemon=True)
        self.proxy, self.request = proxy, request
        self.piece, self.pause, self.lasting = piece, pause, lasting
        self.head = b""
        self.taken = []  # (seconds from the header, bytes in all)
        self.ended = None  # why it stopped before `lasting`, or None

    def run(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port),
                                      timeout=WAIT_BOUND) as client:
            client.sendall(self.request)
            self.head = read_head(client)
            start = time.monotonic()
            total = len(self.head.partition(b"\r\n\r\n")[2])
            while time.monotonic() - start < self.lasting:
                time.sleep(self.pause)
                try:
                    piece = client.recv(self.piece)
                except OSError as error:
                    self.ended = "%s after %.1f s" % (error, time.monotonic() - start)
                    return
                if not piece:
                    self.ended = "closed after %.1f s" % (time.monotonic() - start)
                    return
                total += len(piece)
                self.taken.append((time.monotonic() - start, total))


@pytest.mark.parametrize("timeout,piece,pause,lasting", PACED_READERS,
                         ids=["64k-every-7s-at-10s", "32k-every-3.5s-at-5s"])
def test_paced_readers_keep_receiving_on_every_road(proxy_factory, roads, timeout, piece,
                                                    pause, lasting):
    """A client taking a piece every so often, far less often than its
    receive window shows it, is still receiving when it stops, however
    its body comes: relayed, from the cache, through a tunnel; no line
    says it did not take its bytes."""
    tunnel_port, requests = roads
    proxy = proxy_factory(timeout=timeout, maxdownload="1M", connectports=str(tunnel_port),
                          extra_sections=PACED_CACHE)
    stored_copy(proxy, requests["cache hit"])
    readers = {road: PacedReader(proxy, requests[road], piece, pause, lasting)
               for road in ROADS}
    for reader in readers.values():
        reader.start()
    for reader in readers.values():
        reader.join(lasting + WAIT_BOUND * 2)
    log = proxy.log()
    assert b"HIT" in readers["cache hit"].head, readers["cache hit"].head
    assert readers["tunnel"].head.startswith(b"HTTP/1.1 200"), readers["tunnel"].head
    problems = ["%s: %s (took %s)" % (road, reader.ended, reader.taken[-3:])
                for road, reader in sorted(readers.items()) if reader.ended is not None]
    assert not problems, "\n".join(problems) + "\n" + log[-3000:]
    for road, reader in readers.items():
        # It took bytes at every pace to the end, not the rest of what
        # waited for it.
        assert reader.taken[-1][0] >= lasting - pause, (road, reader.taken[-3:])
        assert reader.taken[-1][1] > reader.taken[-2][1], (road, reader.taken[-3:])
    assert "did not take the relayed data in time" not in log


class StoppedReader(threading.Thread):
    """A client that sends its request, takes the answer's header and then
    nothing until it is told the proxy let it go; then what still came."""

    def __init__(self, proxy, request):
        super().__init__(daemon=True)
        self.proxy, self.request = proxy, request
        self.head = b""
        self.asked = None
        self.received = 0
        self.let_go = threading.Event()

    def run(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port),
                                      timeout=WAIT_BOUND) as stalled:
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            stalled.sendall(self.request)
            self.asked = time.monotonic()
            self.head = read_head(stalled)
            self.let_go.wait(stopped_reader_bound(IO_TIMEOUT) * 2)
            # Let go: what the proxy still held for it never comes whole.
            stalled.settimeout(WAIT_BOUND)
            try:
                while True:
                    piece = stalled.recv(65536)
                    if not piece:
                        break
                    self.received += len(piece)
            except ConnectionResetError:
                pass


def test_a_reader_that_stops_is_let_go_on_every_road(proxy_factory, roads):
    """A client that takes its answer's header and then nothing is let go
    once it took nothing for as long as a closed window is given, whatever
    the road - relayed, from the cache, through a tunnel, all at once on
    one proxy - with the line that says so: a tunnel's as an answer's."""
    tunnel_port, requests = roads
    proxy = proxy_factory(timeout=IO_TIMEOUT, maxdownload="1M", connectports=str(tunnel_port),
                          extra_sections=PACED_CACHE)
    stored_copy(proxy, requests["cache hit"])
    readers = {road: StoppedReader(proxy, requests[road]) for road in ROADS}
    for reader in readers.values():
        reader.start()
    line = "network: [IP: 127.0.0.1] client did not take the relayed data in time"
    assert wait_for(lambda: proxy.log().count(line) == len(ROADS),
                    stopped_reader_bound(IO_TIMEOUT)), proxy.log()[-3000:]
    let_go = time.monotonic()
    for road, reader in readers.items():
        assert let_go - reader.asked >= IO_TIMEOUT, road
        reader.let_go.set()
    for road, reader in readers.items():
        reader.join(WAIT_BOUND * 2)
        assert not reader.is_alive(), road
        assert reader.received < PACED_SIZE, (road, reader.received)
