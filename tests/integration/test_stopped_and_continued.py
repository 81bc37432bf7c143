"""A daemon that a debugger or job control stops and continues goes on as
if nothing happened: stopped (SIGSTOP) and continued (SIGCONT) every few
milliseconds for as long as it reads a header block of nearly a megabyte
from a client, another from the origin, and relays a download of
megabytes, it gives each client the whole answer, the origin the whole
request, and records each; nothing is cut, refused or timed out. A wait
that a stop and a continue interrupt (EINTR) is begun again, never taken
for the peer's end or for its time-out."""
import os
import random
import re
import signal
import threading
import time

import pytest

from conftest import WAIT_BOUND, Daemon, config_text, wait_for
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401 (fixture)

# The header block limit at its most, and the blocks sent: a line short
# enough that the block stays within the limit with the other lines.
BLOCK_MAX = 1 << 20
LONG_LINE = BLOCK_MAX - 4096
BODY_SIZE = 8 << 20
DOWNLOADS = 3
# The origin sends the body in pieces with a pause after each, and the
# client its request in pieces: both last long enough for many stops.
PIECE = 64 * 1024
PAUSE = 0.002
REQUEST_PIECE = 16 * 1024
# A stop every STOP_EVERY seconds, lasting STOP_FOR seconds.
STOP_EVERY = 0.015
STOP_FOR = 0.007


class StopsAndContinues:
    """Stops and continues a process again and again from a thread of its
    own, as job control or a debugger would, until stopped; counts the
    stops. The process is always left running."""

    def __init__(self, pid):
        self.pid = pid
        self.stops = 0
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.ending.wait(STOP_EVERY - STOP_FOR):
                os.kill(self.pid, signal.SIGSTOP)
                self.stops += 1
                time.sleep(STOP_FOR)
                os.kill(self.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def stop(self):
        self.ending.set()
        self.thread.join()
        try:
            os.kill(self.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def body_of(number):
    return random.Random(number).randbytes(BODY_SIZE)


def long_line(name, number):
    """A header line of LONG_LINE characters, its value its own."""
    value = ("%s-%d-" % (name, number)).encode() * LONG_LINE
    head = name.encode() + b": "
    return head + value[:LONG_LINE - len(head)]


def chunked(number):
    """Whether the download `number` comes chunked: the daemon then waits
    for each chunk's size line with the receive itself, a wait that a stop
    and a continue interrupt."""
    return number % 2 == 1


def origin_script(request, client):
    number = int(re.search(rb"GET \S*/download/(\d+) ", request).group(1))
    body = body_of(number)
    framing = (b"Transfer-Encoding: chunked" if chunked(number)
               else b"Content-Length: %d" % len(body))
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n%s\r\n%s\r\n\r\n"
                   % (framing, long_line("X-Origin", number)))
    for at in range(0, len(body), PIECE):
        piece = body[at:at + PIECE]
        client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked(number) else piece)
        time.sleep(PAUSE)
    if chunked(number):
        client.sendall(b"0\r\n\r\n")
    return "close"


def download(proxy, origin, number):
    """(head, body) the client received for the download `number`, its
    request sent in pieces."""
    request = (b"GET http://127.0.0.1:%d/download/%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               b"Connection: close\r\n%s\r\n\r\n"
               % (origin.port, number, origin.port, long_line("Cookie", number)))
    received = []
    with proxy.connect(timeout=WAIT_BOUND * 4) as client:
        for at in range(0, len(request), REQUEST_PIECE):
            client.sendall(request[at:at + REQUEST_PIECE])
            time.sleep(PAUSE)
        while True:
            piece = client.recv(1 << 18)
            if not piece:
                break
            received.append(piece)
    head, _, body = b"".join(received).partition(b"\r\n\r\n")
    return head, unchunked(body) if b"\r\nTransfer-Encoding: chunked" in head else body


def unchunked(data):
    """The data of a chunked body, or None when its framing is broken or
    it ends before its last chunk."""
    out = []
    while True:
        line, found, data = data.partition(b"\r\n")
        if not found:
            return None
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return b"".join(out)
        if data[size:size + 2] != b"\r\n":
            return None
        out.append(data[:size])
        data = data[size + 2:]


@pytest.fixture
def proxy(workdir):
    config = os.path.join(workdir, "kestrivan.xml")
    with open(config, "w") as f:
        f.write(config_text(timeout=int(WAIT_BOUND)).replace(
            "<pooltimeout>60</pooltimeout>",
            "<pooltimeout>60</pooltimeout><maxheadersize>1M</maxheadersize>"))
    daemon = Daemon(workdir, config=config)
    yield daemon.start().wait_listening()
    daemon.stop()


def test_a_daemon_stopped_and_continued_again_and_again_serves_every_byte(proxy,
                                                                          origin_factory):  # noqa: F811
    origin = origin_factory(origin_script)
    stopper = StopsAndContinues(proxy.pid)
    try:
        answers = [download(proxy, origin, number) for number in range(DOWNLOADS)]
    finally:
        stopper.stop()
    # Enough stops to meet every wait of the exchange many times over.
    assert stopper.stops >= 50, stopper.stops
    for number, (head, body) in enumerate(answers):
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), (number, head[:300])
        assert long_line("X-Origin", number) in head.split(b"\r\n"), (number, len(head))
        assert body is not None and len(body) == BODY_SIZE and body == body_of(number), (
            number, body is not None and len(body))
    # The origin had each request whole, its long line included.
    assert len(origin.requests) == DOWNLOADS
    for number, request in enumerate(origin.requests):
        assert long_line("Cookie", number) in request.split(b"\r\n"), (number, len(request))
    assert wait_for(lambda: len(native_lines(proxy)) == DOWNLOADS), native_lines(proxy)
    for line in native_lines(proxy):
        record = parse_native(line)
        assert (record["status"], record["size"]) == ("200", str(BODY_SIZE)), line
    troubles = [line for line in proxy.log().split("\n")
                if re.search(r"refused|timed out|time-out|timeout|failed|poll|EINTR|Interrupted",
                             line)]
    assert not troubles, troubles[:10]
    assert proxy.running()
