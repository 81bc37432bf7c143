"""Clients that read slowly but steadily, through the real daemon: the I/O
time-out is a time without progress, so a client that keeps taking bytes
gets its whole answer however long it takes, from an origin that states the
length (nginx) and from one that sends its body in chunks (scripted), every
rate at once on one proxy. Readers whose receive windows show their progress
only now and then (2 KiB a second through a 64 KiB buffer, curl
--limit-rate, a piece every few seconds) keep receiving on every road
(relayed, in chunks, from the cache, following a copy being filled, through
a tunnel, from FTP), with the shipped time-out and with short ones. A client
that takes nothing is let go once it took nothing for as long as a closed
window is given, with its log line, while the readers beside it go on."""
import fcntl
import hashlib
import os
import re
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

from conftest import (WAIT_BOUND, free_port, port_open, read_text, side_by_side,
                      stopped_reader_bound, wait_for)
from many_clients import paced_origin_factory  # noqa: F401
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


def test_a_client_that_reads_nothing_is_let_go_after_the_time_out(
        folder_proxy_factory, length_origin, chunked_origin):
    """A client with a small receive buffer that takes its answer's header
    and then nothing is let go once it took nothing for the least a closed
    window is given (at least the I/O time-out): the log says so and the
    proxy ends the connection, while a steady reader of the same body on
    the same proxy gets it whole. Both framings at once, each through a
    proxy of its own."""
    origins = {"length": length_origin, "chunked": chunked_origin}
    failures = side_by_side(sorted(origins), lambda framing: reads_nothing(
        folder_proxy_factory, origins[framing], framing))
    assert not failures, "\n".join(failures)


def reads_nothing(folder_proxy_factory, origin, framing):
    make, workdir = folder_proxy_factory("reads-nothing-%s" % framing)
    proxy = make(timeout=IO_TIMEOUT, maxdownload="1M")
    url, expected = origin(STALL_SIZE)
    steady_url, steady_body = origin(BODY_SIZE)
    steady = SlowCurl(proxy, steady_url, workdir, "steady", "128k")
    with socket.socket() as stalled:
        # Set before connect: its window is this small from the start.
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(WAIT_BOUND)
        stalled.connect(("127.0.0.1", proxy.port))
        stalled.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode())
        asked = time.monotonic()
        read_head(stalled)
        line = "client did not take the relayed data in time"
        assert wait_for(lambda: line in proxy.log(), stopped_reader_bound(IO_TIMEOUT)), \
            proxy.log()[-3000:]
        # Not before it had taken nothing for the least a closed window is
        # given, which is longer than the time-out.
        assert time.monotonic() - asked >= CLOSED_WINDOW_FLOOR / CLOSED_WINDOW_RATE - 1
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


# Readers crossed with the roads a body takes to a client, every case side
# by side: through a proxy with the shipped I/O time-out (60 seconds), and
# through proxies with short ones. A Linux client whose receive window is
# closed shows progress only once its application has read about all its
# system took at once: one reading 512 bytes every quarter of a second
# through a 64 KiB buffer (126 KiB taken at the start) shows its first
# progress after about 65 seconds; curl --limit-rate reads in bursts and
# then waits for its average, showing progress about every 100 seconds (at
# 4 KiB a second or more: at 2, every 200 seconds, which is not held);
# readers taking a piece every few seconds show it every 10 to 60. Each of
# these is still receiving after LASTING seconds. One that takes nothing is
# let go, with its line, once it could have read all its system took at
# once at 1 KiB a second (about two minutes with a default buffer), never
# before the I/O time-out, and within two and a half minutes.
ROAD_SIZE = 16 * 1024 * 1024
SHIPPED_TIMEOUT = 60
LASTING = 150
# What a client whose window is closed is given (README): the most its
# system was seen to take at once, read at this rate, at least the floor,
# within the longest.
CLOSED_WINDOW_RATE = 1024
CLOSED_WINDOW_FLOOR = 32 * 1024
CLOSED_WINDOW_MOST = 150
# curl --limit-rate reads its first bursts within this many seconds, then
# nothing for about 100.
CURL_FIRST_BURSTS = 30
# What a reader that keeps reading takes at full speed once LASTING is over:
# more than its own buffer holds, so only a proxy still sending gives it.
READ_ON = 1024 * 1024

ROADS = ["relayed", "relayed in chunks", "cache hit", "follower", "tunnel", "ftp"]
# Readers, each on every road: the I/O time-out of the proxy it goes
# through, and how it reads.
READERS = {
    "512 bytes every 0.25 s through 64 KiB": dict(
        timeout=SHIPPED_TIMEOUT, kind="paced", piece=512, pause=0.25, receive_buffer=65536),
    "curl --limit-rate 8K": dict(timeout=SHIPPED_TIMEOUT, kind="curl", rate="8K"),
    "curl --limit-rate 32K": dict(timeout=SHIPPED_TIMEOUT, kind="curl", rate="32K"),
    "stops after the header": dict(timeout=SHIPPED_TIMEOUT, kind="stops"),
    "64 KiB every 7 s": dict(timeout=10, kind="paced", piece=65536, pause=7.0),
    "64 KiB every 32 s": dict(timeout=10, kind="paced", piece=65536, pause=32.0),
    "32 KiB every 3.5 s": dict(timeout=5, kind="paced", piece=32768, pause=3.5),
    "64 KiB every 16 s": dict(timeout=5, kind="paced", piece=65536, pause=16.0),
}
LET_GO_LINE = "network: [IP: 127.0.0.1] client did not take the relayed data in time"
FOLLOWER_LET_GO_LINE = (r"cache: \[IP: 127\.0\.0\.1\] answer from a copy of \S+ cut after "
                        r"\d+ bytes: took nothing for \d+ seconds")

ROADS_CACHE = """  <cache>
    <enabled>true</enabled><serve_violations>false</serve_violations>
    <memory_size>96M</memory_size><memory_free_extra>1M</memory_free_extra>
    <min_size>0</min_size><max_size>32M</max_size><prefetch_window>60</prefetch_window>
    <icp_port>0</icp_port><icp_timeout>500</icp_timeout>
    <refresh><enabled>true</enabled><comment>all</comment><profiles></profiles>
      <cacheable>true</cacheable><min_age>0</min_age><max_age>86400</max_age>
      <max_age_no_expiry>3600</max_age_no_expiry><lm_factor>10</lm_factor></refresh>
  </cache>
  <ftp><passive>true</passive><timeout>60</timeout><user>anonymous</user>
    <password>kestrivan@</password><sortorder>ascending</sortorder>
    <sortfield>none</sortfield></ftp>
"""

PYFTPD_SCRIPT = """
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_user('reader', 'secret', sys.argv[1], perm='elr')
FTPHandler.authorizer = authorizer
FTPServer(('127.0.0.1', int(sys.argv[2])), FTPHandler).serve_forever()
"""


class Road:
    """How a client asks for its body on one road: the request it sends
    first, and for a tunnel the request it sends through it once open;
    curl's arguments for the same."""

    def __init__(self, request, url, inner=None, curl_args=()):
        self.request, self.url, self.inner, self.curl_args = request, url, inner, curl_args


def get_request(url):
    return b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode()


@pytest.fixture
def every_road(workdir, chunked_origin, paced_origin_factory):
    """The roads of ROADS, each ending at a peer that sends ROAD_SIZE bytes
    for as long as it takes: nginx (its answer relayed, its stored copy, and
    the far end of a tunnel; it waits for a slow reader as long as the
    test), a scripted origin sending chunks, an origin whose answer comes
    at 512 KiB a second (a copy filled while others follow it) and an FTP
    server with a user (its files never cached). Yields the nginx port (the
    tunnel's) and the Road of each."""
    folder = os.path.join(workdir, "www")
    for name in ("relayed", "cached"):
        os.makedirs(os.path.join(folder, name))
        with open(os.path.join(folder, name, "big.bin"), "wb") as f:
            f.write(body_bytes(ROAD_SIZE, name.encode()))
    os.chmod(folder, 0o755)
    home = os.path.join(workdir, "ftp-home")
    os.makedirs(home)
    with open(os.path.join(home, "big.bin"), "wb") as f:
        f.write(body_bytes(ROAD_SIZE, b"ftp"))
    port = free_port()
    server = ("listen 127.0.0.1:%d; root %s; send_timeout 3600s; location /cached/ { } "
              "location /relayed/ { add_header Cache-Control no-store; }" % (port, folder))
    filled = paced_origin_factory(rate=512 * 1024, hold=0)
    follow_url = filled.url(filled.path("length", ROAD_SIZE, "followed"))
    ftp_port = free_port()
    ftp_log = open(os.path.join(workdir, "pyftpd.out"), "wb")
    ftp_server = subprocess.Popen([sys.executable, "-c", PYFTPD_SCRIPT, home, str(ftp_port)],
                                  stdout=ftp_log, stderr=subprocess.STDOUT)
    try:
        assert wait_for(lambda: port_open(ftp_port) or ftp_server.poll() is not None), \
            "no FTP server"
        assert ftp_server.poll() is None, read_text(os.path.join(workdir, "pyftpd.out"))
        with running_nginx(workdir, port, server):
            relayed = "http://127.0.0.1:%d/relayed/big.bin" % port
            tunnel_target = "127.0.0.1:%d" % port
            roads = {
                "relayed": Road(get_request(relayed), relayed),
                "relayed in chunks": Road(get_request(chunked_origin(ROAD_SIZE)[0]),
                                          chunked_origin(ROAD_SIZE)[0]),
                "cache hit": Road(get_request("http://127.0.0.1:%d/cached/big.bin" % port),
                                  "http://127.0.0.1:%d/cached/big.bin" % port),
                "follower": Road(get_request(follow_url), follow_url),
                "tunnel": Road(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                               % (tunnel_target.encode(), tunnel_target.encode()), relayed,
                               inner=b"GET /relayed/big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
                               curl_args=("--proxytunnel",)),
                "ftp": Road(get_request("ftp://reader:secret@127.0.0.1:%d/big.bin" % ftp_port),
                            "ftp://reader:secret@127.0.0.1:%d/big.bin" % ftp_port),
            }
            yield port, roads
    finally:
        ftp_server.terminate()
        ftp_server.wait(WAIT_BOUND)
        ftp_log.close()


class RoadClient(threading.Thread):
    """A client of one road through `proxy`: it sends the road's request
    (through a tunnel, the inner one once the tunnel is open) and takes the
    answer's header; then, for a "paced" reader, `piece` bytes every `pause`
    seconds for LASTING seconds and READ_ON more at full speed; for a
    "stops" reader, nothing, while it watches for the proxy to let it go.
    What it saw: `taken` (seconds from the header, bytes in all), why it
    ended early (`ended`), its system's first fill and when it was let go
    (`let_go_after`, seconds from its request)."""

    def __init__(self, proxy, road, reader):
        super().__init__(daemon=True)
        self.proxy, self.road, self.reader = proxy, road, reader
        self.head = b""
        self.taken = []
        self.ended = None
        self.read_on = 0
        self.first_fill = None
        self.asked = None
        self.let_go_after = None
        self.started_reading = threading.Event()
        self.done = threading.Event()

    def connect(self):
        client = socket.socket()
        if self.reader.get("receive_buffer"):
            # Before connect, so that its window is set by it.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                              self.reader["receive_buffer"])
        client.settimeout(WAIT_BOUND)
        client.connect(("127.0.0.1", self.proxy.port))
        return client

    def run(self):
        try:
            with self.connect() as client:
                self.asked = time.monotonic()
                client.sendall(self.road.request)
                self.head = read_head(client)
                consumed = len(self.head)
                if self.road.inner is not None:
                    client.sendall(self.road.inner)
                self.started_reading.set()
                if self.reader["kind"] == "stops":
                    self.stop_reading(client, consumed)
                else:
                    self.read_paced(client, len(self.head.partition(b"\r\n\r\n")[2]))
        except OSError as error:
            if self.ended is None:
                self.ended = "%s" % error
        finally:
            self.started_reading.set()
            self.done.set()

    def read_paced(self, client, total):
        start = time.monotonic()
        piece, pause = self.reader["piece"], self.reader["pause"]
        while time.monotonic() - start < LASTING:
            time.sleep(pause)
            try:
                got = client.recv(piece)
            except OSError as error:
                self.ended = "%s after %.1f s" % (error, time.monotonic() - start)
                return
            if not got:
                self.ended = "closed after %.1f s" % (time.monotonic() - start)
                return
            total += len(got)
            self.taken.append((time.monotonic() - start, total))
        # Still served: more than its own buffer held comes at full speed.
        while self.read_on < READ_ON:
            try:
                got = client.recv(65536)
            except OSError as error:
                self.ended = "%s reading on after %d bytes" % (error, self.read_on)
                return
            if not got:
                self.ended = "closed reading on after %d bytes" % self.read_on
                return
            self.read_on += len(got)

    def stop_reading(self, client, consumed):
        # Its system takes what it holds, then its window closes: what it
        # holds then, once it no longer grows, is its first fill.
        held = -1
        deadline = time.monotonic() + WAIT_BOUND
        while time.monotonic() < deadline:
            time.sleep(1)
            now = struct.unpack("i", fcntl.ioctl(client.fileno(), termios.FIONREAD,
                                                 b"\0\0\0\0"))[0]
            if now == held:
                break
            held = now
        self.first_fill = consumed + held
        # Let go: the proxy closes or resets, which shows without reading.
        watch = select.poll()
        watch.register(client, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        bound = self.asked + max(self.reader["timeout"], CLOSED_WINDOW_MOST) + WAIT_BOUND
        while time.monotonic() < bound:
            if watch.poll(500):
                self.let_go_after = time.monotonic() - self.asked
                return


class RoadCurl:
    """curl through `proxy` on one road at `rate` (--limit-rate), ending
    itself after LASTING and a little more, the body into a file; when that
    file last grew (`grew_at`, seconds from the start)."""

    def __init__(self, proxy, road, rate, workdir, name):
        self.body_path = os.path.join(workdir, re.sub(r"\W+", "-", name) + ".body")
        self.process = subprocess.Popen(
            ["curl", "-sS", "--limit-rate", rate, "--max-time", str(LASTING + 10)]
            + list(road.curl_args)
            + ["-x", "http://127.0.0.1:%d" % proxy.port, "-o", self.body_path, road.url],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.began = time.monotonic()
        self.grew_at, self.seen = 0.0, 0

    def size(self):
        return os.path.getsize(self.body_path) if os.path.exists(self.body_path) else 0

    def look(self):
        size = self.size()
        if size > self.seen:
            self.seen, self.grew_at = size, time.monotonic() - self.began

    def result(self):
        """(curl's exit code, its message, the bytes it got)."""
        _, errors = self.process.communicate(timeout=LASTING + WAIT_BOUND * 2)
        return self.process.returncode, errors.decode(errors="replace").strip(), self.size()


def test_readers_on_every_road(folder_proxy_factory, workdir, every_road):
    """Every reader on every road, all at once: a reader at 2 KiB a second
    through a 64 KiB buffer, curl --limit-rate 8K and 32K, and readers
    taking a piece every few seconds are still receiving after LASTING
    seconds (no line says they did not take their bytes); one that stops
    after the header is let go on every road, each with its line, never
    before its system's first fill could have been read at 1 KiB a second
    (nor before the I/O time-out), and within two and a half minutes."""
    tunnel_port, roads = every_road
    proxies = {}
    for timeout in sorted({reader["timeout"] for reader in READERS.values()}):
        # Each its own logs, to count the lines of its own clients.
        make, _ = folder_proxy_factory("time-out-%d" % timeout)
        proxies[timeout] = make(timeout=timeout, maxdownload="1M", connectports=str(tunnel_port),
                                extra_sections=ROADS_CACHE)
        stored_copy(proxies[timeout], roads["cache hit"].request)
    # The copy each proxy fills from the paced origin, which its followers
    # follow: its first client reads as fast as it comes, to the end.
    fillers = {timeout: RoadClient(proxy, roads["follower"],
                                   dict(kind="paced", piece=1 << 20, pause=0))
               for timeout, proxy in proxies.items()}
    for filler in fillers.values():
        filler.start()
    for filler in fillers.values():
        assert filler.started_reading.wait(WAIT_BOUND) and filler.ended is None, filler.ended

    clients, curls = {}, {}
    for name, reader in READERS.items():
        proxy = proxies[reader["timeout"]]
        for road in ROADS:
            if reader["kind"] == "curl":
                curls[name, road] = RoadCurl(proxy, roads[road], reader["rate"], workdir,
                                             "%s %s" % (name, road))
            else:
                clients[name, road] = RoadClient(proxy, roads[road], reader)
                clients[name, road].start()
                # One at a time to its header: an origin asked for dozens
                # of answers at once on a busy host may not answer each
                # within the shortest time-out (a hit is validated too).
                clients[name, road].started_reading.wait(WAIT_BOUND)
    began = time.monotonic()
    # curl reads a burst, then nothing until its average is down to its
    # rate (about 100 seconds): seen to grow after its first bursts, it was
    # held through such a pause.
    while any(reading.process.poll() is None for reading in curls.values()):
        for reading in curls.values():
            reading.look()
        time.sleep(1)

    problems = []
    for (name, road), client in sorted(clients.items()):
        client.join(LASTING + CLOSED_WINDOW_MOST + WAIT_BOUND * 3 - (time.monotonic() - began))
        where = "%s, %s" % (name, road)
        if not client.done.is_set():
            problems.append("%s: still running" % where)
            continue
        if b"200" not in client.head.split(b"\r\n", 1)[0]:
            problems.append("%s: answered %r" % (where, client.head[:200]))
            continue
        if READERS[name]["kind"] == "stops":
            timeout = READERS[name]["timeout"]
            given = max(timeout, min(CLOSED_WINDOW_MOST,
                                     max(CLOSED_WINDOW_FLOOR, client.first_fill)
                                     / CLOSED_WINDOW_RATE))
            if client.let_go_after is None:
                problems.append("%s: not let go (it held %d bytes)" % (where, client.first_fill))
            elif not given - 1 <= client.let_go_after <= max(timeout, CLOSED_WINDOW_MOST) \
                    + WAIT_BOUND:
                problems.append("%s: let go after %.1f s, holding %d bytes (given %.1f s)"
                                % (where, client.let_go_after, client.first_fill, given))
        elif client.ended is not None or client.read_on < READ_ON:
            problems.append("%s: %s (took %s, then %d)" % (where, client.ended,
                                                           client.taken[-3:], client.read_on))
    for (name, road), reading in sorted(curls.items()):
        code, message, got = reading.result()
        # Ended by its own --max-time (28): still connected after LASTING.
        if code != 28 or reading.grew_at < CURL_FIRST_BURSTS:
            problems.append("%s, %s: curl %d (%s), %d bytes, the last at %.0f s"
                            % (name, road, code, message, got, reading.grew_at))
    for filler in fillers.values():
        filler.reader["piece"] = 0  # noqa: the fillers are left to the teardown
    # Each one that stopped has its line, and no other client has one: a
    # follower's says what it got of the copy.
    stoppers = {timeout: [road for (name, road) in clients
                          if READERS[name]["kind"] == "stops"
                          and READERS[name]["timeout"] == timeout]
                for timeout in proxies}
    logs = {timeout: proxy.log() for timeout, proxy in proxies.items()}
    for timeout, log in logs.items():
        lines = {"did not take": log.count(LET_GO_LINE),
                 "copy cut": len(re.findall(FOLLOWER_LET_GO_LINE, log))}
        wanted = {"did not take": len([road for road in stoppers[timeout] if road != "follower"]),
                  "copy cut": len([road for road in stoppers[timeout] if road == "follower"])}
        if lines != wanted:
            problems.append("time-out %d: lines %r, for the clients that stopped %r"
                            % (timeout, lines, wanted))
    assert not problems, "\n".join(problems) + "\n" + "\n".join(
        "time-out %d: %s\n%s" % (timeout, log[-2500:], read_text(proxies[timeout].access_log))
        for timeout, log in logs.items())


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
