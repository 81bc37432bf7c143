"""How the daemon ends an answer to its client, through the real daemon:
HTTP/1.1 connections persist unless "close" is said, and an answer after
which the daemon closes says "Connection: close"; a body whose length is
not known when the answer starts goes to an HTTP/1.1 client chunked (the
last chunk only when it is whole) and to an HTTP/1.0 client until the
connection closes (a reset when it is cut); a cached copy followed while it
is written ends the same way. Crossed: client version x origin framing x
whole or cut x GET or HEAD."""
import http.client
import http.server
import os
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import WAIT_BOUND, DeepBacklogHTTPServer, stopped_reader_bound, wait_for
from test_cache import cache_section
from test_ftp import COMMON, ftp_section, scripted, vsftpd  # noqa: F401 (fixtures)
from test_request_road import origin_factory  # noqa: F401 (fixture)

SIZE = 300000
BODY = bytes((i * 7 + 3) % 251 for i in range(SIZE))
# Past the download buffer, so a chunked body for an HTTP/1.0 client is
# relayed as it comes instead of collected whole.
BUFFER = "64K"


def reset(sock):
    """Closes with a reset (SO_LINGER 0), as a peer that breaks off does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Answer:
    """One answer read from a client socket: its status line, headers
    (lower-case names), body, framing ("length", "chunked", "close" or
    "none") and how it ended: "whole" when its framing came to its end,
    "short" when the connection closed before, "reset" when it was reset
    before ("close" framing: "whole" at a clean close)."""

    def __init__(self, sock, head=False, pending=b""):
        self.sock = sock
        self.data = pending
        self.status, self.headers = self._header()
        self.body = b""
        self.end = "whole"
        if head or self.status is None:
            self.framing = "none"
            return
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            self.framing = "chunked"
            self._chunks()
        elif "content-length" in self.headers:
            self.framing = "length"
            self._length(int(self.headers["content-length"]))
        else:
            self.framing = "close"
            while self._more():
                pass
            self.body, self.data = self.data, b""
            if self.end == "short":
                self.end = "whole"

    def _more(self):
        try:
            piece = self.sock.recv(65536)
        except ConnectionResetError:
            self.end = "reset"
            return False
        if not piece:
            self.end = "short"
            return False
        self.data += piece
        return True

    def _header(self):
        while b"\r\n\r\n" not in self.data:
            if not self._more():
                return None, {}
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        self.lines = lines[1:]
        return lines[0], {name: ", ".join(values) for name, values in headers.items()}

    def _length(self, length):
        while len(self.data) < length and self._more():
            pass
        self.body, self.data = self.data[:length], self.data[length:]
        if len(self.body) == length:
            self.end = "whole"

    def _line(self):
        while b"\r\n" not in self.data:
            if not self._more():
                return None
        line, _, self.data = self.data.partition(b"\r\n")
        return line

    def _chunks(self):
        while True:
            line = self._line()
            if line is None:
                return
            size = int(line.split(b";")[0], 16)
            if size == 0:
                if self._line() == b"":
                    self.end = "whole"
                return
            while len(self.data) < size + 2:
                if not self._more():
                    self.body += self.data[:size]
                    return
            self.body += self.data[:size]
            assert self.data[size:size + 2] == b"\r\n"
            self.data = self.data[size + 2:]

    def connection_lines(self):
        return [line for line in self.lines
                if line.lower().startswith(("connection:", "proxy-connection:"))]

    def ended_connection(self, timeout=10):
        """True when the daemon closes (or resets) the connection now,
        without sending anything more."""
        if self.end != "whole":
            return True
        self.sock.settimeout(timeout)
        try:
            return self.data == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def request(origin_port, path, method="GET", version="HTTP/1.1", lines=""):
    return ("%s http://127.0.0.1:%d%s %s\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
            % (method, origin_port, path, version, origin_port, lines)).encode()


def still_serves(sock, origin_port, version="HTTP/1.1", lines=""):
    """The connection answers one more request, with the whole body."""
    sock.sendall(request(origin_port, "/length/whole", version=version, lines=lines))
    answer = Answer(sock)
    return answer.status == "HTTP/1.1 200 OK" and answer.body == BODY


def framed_head(framing, length, status=b"200 OK", extra=b""):
    """An answer's header in the framing ("length" of `length` bytes,
    "chunked", or "close"), saying nothing of the connection."""
    head = b"HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\n%s" % (status, extra)
    if framing == "length":
        head += b"Content-Length: %d\r\n" % length
    elif framing == "chunked":
        head += b"Transfer-Encoding: chunked\r\n"
    return head + b"\r\n"


def framed_origin(origin_factory):  # noqa: F811
    """An origin serving /<framing>/<whole|cut> in the framing (length,
    chunked or close), saying nothing of its connection: a cut body ends
    after half of it, with a close (length, chunked) or a reset (close,
    whose end is a clean close)."""
    def script(request_text, client):
        method, path = request_text.split(b" ")[:2]
        framing, _, end = path.decode().strip("/").partition("/")
        client.sendall(framed_head(framing, SIZE))
        if method == b"HEAD":
            return "close" if framing == "close" else None
        body = BODY if end == "whole" else BODY[:SIZE // 2]
        for at in range(0, len(body), 50000):
            piece = body[at:at + 50000]
            client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked"
                           else piece)
        if end == "whole":
            if framing == "chunked":
                client.sendall(b"0\r\n\r\n")
            return "close" if framing == "close" else None
        if framing == "close":
            time.sleep(0.2)  # what was sent reaches the daemon before the reset
            reset(client)
        return "close"
    return origin_factory(script)


# ---------------------------------------------------------------------------
# The table: client version x origin framing x whole or cut x GET or HEAD.

CASES = [("GET", framing, end) for framing in ("length", "chunked", "close")
         for end in ("whole", "cut")] + [("HEAD", framing, "whole")
                                         for framing in ("length", "chunked", "close")]


@pytest.mark.parametrize("method,framing,end", CASES,
                         ids=["%s-%s-%s" % case for case in CASES])
def test_answer_framing_by_client_version_origin_framing_and_end(proxy_factory, origin_factory,  # noqa: F811
                                                                 method, framing, end):
    proxy = proxy_factory(maxdownload=BUFFER)
    origin = framed_origin(origin_factory)
    for version in ("HTTP/1.1", "HTTP/1.0"):
        with proxy.connect(timeout=20) as sock:
            sock.sendall(request(origin.port, "/%s/%s" % (framing, end), method, version))
            answer = Answer(sock, head=method == "HEAD")
            case = "%s %s" % (version, answer.lines)
            assert answer.status == "HTTP/1.1 200 OK", case
            # The framing the client is told.
            if framing == "length":
                assert answer.headers.get("content-length") == str(SIZE), case
                assert "transfer-encoding" not in answer.headers, case
            elif version == "HTTP/1.1" or method == "HEAD":
                # HEAD states what GET would, or nothing: never a length
                # the body would not have.
                assert "content-length" not in answer.headers, case
                if method == "GET":
                    assert answer.headers.get("transfer-encoding") == "chunked", case
            else:
                assert "content-length" not in answer.headers, case
                assert "transfer-encoding" not in answer.headers, case
            # How it ends, and whether the connection stays.
            kept = version == "HTTP/1.1"
            if method == "HEAD":
                assert answer.data == b"", case  # no body, no chunk
            elif end == "whole":
                assert answer.body == BODY, case
                assert answer.end == "whole", case
            else:
                assert answer.body == BODY[:len(answer.body)], case
                assert len(answer.body) < SIZE, case
                if answer.framing == "close":
                    # An HTTP/1.0 client cannot be told: the connection is
                    # reset, never closed as if the body had ended.
                    assert answer.end == "reset", case
                kept = False
            if kept:
                assert "close" not in " ".join(answer.connection_lines()), case
                assert still_serves(sock, origin.port), case
            else:
                # Known before the header went out, the close is said; a
                # cut is learnt only after it.
                if end == "whole" or version == "HTTP/1.0":
                    assert "Connection: close" in answer.lines, case
                assert answer.ended_connection(), case
    assert proxy.running()
    if end == "cut":
        assert "process: transfer failed" in proxy.log()


PAUSED = [(206, "length"), (404, "close")]


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("status,framing", PAUSED, ids=["%d-%s" % case for case in PAUSED])
def test_a_body_whose_origin_pauses_arrives_whole(proxy_factory, origin_factory,  # noqa: F811
                                                  status, framing, version):
    # Whatever the status (a range of a video, an error page), a pause of
    # the origin shorter than the I/O time-out is no end of the body.
    def script(request_text, client):
        extra = b"Content-Range: bytes 0-%d/%d\r\n" % (SIZE - 1, 2 * SIZE) if status == 206 else b""
        client.sendall(framed_head(framing, SIZE, b"%d X" % status, extra) + BODY[:SIZE // 2])
        time.sleep(1.5)
        client.sendall(BODY[SIZE // 2:])
        return "close"

    proxy = proxy_factory(maxdownload=BUFFER)
    origin = origin_factory(script)
    with proxy.connect(timeout=20) as sock:
        sock.sendall(request(origin.port, "/paused", version=version,
                             lines="Range: bytes=0-%d\r\n" % (SIZE - 1) if status == 206 else ""))
        answer = Answer(sock)
    assert answer.status.split()[1] == str(status), answer.lines
    assert answer.body == BODY and answer.end == "whole", (len(answer.body), answer.end)
    assert "transfer failed" not in proxy.log()


@pytest.mark.parametrize("status", [204, 304])
def test_bodiless_answers_carry_no_body_and_no_chunks(proxy_factory, origin_factory,  # noqa: F811
                                                      status):
    def script(request_text, client):
        if b"/bodiless" in request_text.split(b"\r\n")[0]:
            # Framing fields where no body follows: nothing may be read as one.
            client.sendall(b"HTTP/1.1 %d Nothing\r\nETag: \"e\"\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n" % status)
        else:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SIZE + BODY)
    proxy = proxy_factory()
    origin = origin_factory(script)
    with proxy.connect(timeout=20) as sock:
        sock.sendall(request(origin.port, "/bodiless", lines="If-None-Match: \"e\"\r\n"))
        answer = Answer(sock, head=True)
        assert answer.status.split()[1] == str(status)
        if status == 204:
            assert "transfer-encoding" not in answer.headers
        assert "content-length" not in answer.headers
        assert still_serves(sock, origin.port)


# ---------------------------------------------------------------------------
# A client that sends on before its answer has ended: pipelined requests
# are answered in turn behind a whole answer, whatever its framing, and
# never behind a cut one; a client that keeps sending is read only as far
# as a bounded read-ahead, its answer still whole.

PIPELINED = [(framing, end) for framing in ("length", "chunked", "close")
             for end in ("whole", "cut")]


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("framing,end", PIPELINED, ids=["%s-%s" % case for case in PIPELINED])
def test_pipelined_request_behind_each_answer(proxy_factory, origin_factory,  # noqa: F811
                                              framing, end, version):
    proxy = proxy_factory(maxdownload=BUFFER)
    origin = framed_origin(origin_factory)
    lines = "Connection: keep-alive\r\n" if version == "HTTP/1.0" else ""
    with proxy.connect(timeout=20) as sock:
        sock.sendall(request(origin.port, "/%s/%s" % (framing, end), version=version, lines=lines)
                     + request(origin.port, "/length/whole", version=version, lines=lines))
        first = Answer(sock)
        # An HTTP/1.0 client keeps its connection only where the answer has
        # a length.
        kept = end == "whole" and (version == "HTTP/1.1" or framing == "length")
        if kept:
            second = Answer(sock, pending=first.data)
            assert (second.status, second.body, second.end) == ("HTTP/1.1 200 OK", BODY, "whole")
        else:
            assert first.ended_connection()
    assert first.body == (BODY if end == "whole" else BODY[:len(first.body)])


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_a_client_sending_on_during_its_answer_is_read_only_so_far(proxy_factory,
                                                                  origin_factory,  # noqa: F811
                                                                  framing):
    pieces = 30
    flooded = threading.Event()

    def script(request_text, client):
        client.sendall(framed_head(framing, pieces))
        for piece in range(pieces):
            if piece == pieces - 1:
                # The answer lasts as long as the flood, however slowly
                # either goes.
                flooded.wait(WAIT_BOUND)
            client.sendall(b"1\r\nx\r\n" if framing == "chunked" else b"x")
            time.sleep(0.1)
        if framing == "chunked":
            client.sendall(b"0\r\n\r\n")
        return "close"

    # An I/O time-out past the origin's wait for the flood's end: that
    # pause is no silence that cuts the answer.
    proxy = proxy_factory(maxdownload=BUFFER, timeout=int(WAIT_BOUND * 2))
    origin = origin_factory(script)
    # Its memory once its start-up threads all run: what grows from there
    # is the flood's doing.
    before = resident_kib(proxy.wait_settled().pid)
    with proxy.connect(timeout=WAIT_BOUND) as sock, sock.dup() as flooder:
        sock.sendall(request(origin.port, "/slow"))
        answers = []
        reader = threading.Thread(target=lambda: answers.append(Answer(sock)))
        reader.start()
        # Requests without end while the answer trickles: what the daemon
        # does not read waits in the system's buffers, and the sending
        # stalls there. Sent through a descriptor of their own, whose short
        # time-out is not the reader's: a pause in the answer is no end.
        flood = b"GET http://127.0.0.1:1/next HTTP/1.1\r\nHost: x\r\n\r\n" * 20000
        sent, started = 0, time.monotonic()
        flooder.settimeout(0.5)
        try:
            while time.monotonic() - started < 2:
                try:
                    sent += flooder.send(flood)
                except socket.timeout:
                    pass
            grown = resident_kib(proxy.pid) - before
        finally:
            flooded.set()
        reader.join(WAIT_BOUND * 2)
    assert answers and answers[0].body == b"x" * pieces and answers[0].end == "whole"
    assert sent < 64 << 20, sent
    assert grown < 32 << 10, grown


STALLED = [("length", "HTTP/1.1"), ("chunked", "HTTP/1.1"), ("close", "HTTP/1.1"),
           ("chunked", "HTTP/1.0")]


@pytest.mark.parametrize("framing,version", STALLED, ids=["%s-%s" % case for case in STALLED])
def test_a_client_that_stops_reading_is_let_go_after_the_time_out(proxy_factory,
                                                                  origin_factory,  # noqa: F811
                                                                  framing, version):
    # It holds its connection open and reads nothing: its worker waits for
    # it no longer than a client whose window is closed is given, at the end
    # of the body and at the close alike.
    size = 8 << 20
    piece = b"x" * 65536

    def script(request_text, client):
        try:
            client.sendall(framed_head(framing, size))
            for _ in range(size // len(piece)):
                client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked"
                               else piece)
            if framing == "chunked":
                client.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        return "close"

    origin = origin_factory(script)
    proxy = proxy_factory(maxdownload=BUFFER, timeout=2)
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", proxy.port))
        sock.sendall(request(origin.port, "/big", version=version))
        assert wait_for(lambda: "disconnected after making 1 requests" in proxy.log(),
                        stopped_reader_bound(2))
    assert "process: transfer failed" in proxy.log()


# ---------------------------------------------------------------------------
# Persistent connections.

class SilentOrigin:
    """Python's own HTTP server, which keeps its connections without a
    Connection line (protocol HTTP/1.1), answering with a length, in chunks,
    or (protocol HTTP/1.0, as the module's default) until it closes."""

    def __init__(self, framing):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0" if framing == "close" else "HTTP/1.1"

            def do_GET(self):
                body = b"answer to " + self.path.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                if framing == "length":
                    self.send_header("Content-Length", str(len(body)))
                elif framing == "chunked":
                    self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                if framing == "chunked":
                    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = DeepBacklogHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_python_client_makes_two_requests_on_one_connection(proxy_factory, framing):
    proxy = proxy_factory()
    origin = SilentOrigin(framing)
    try:
        client = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=20)
        first_socket = None
        for path in ("/a", "/b"):
            client.request("GET", "http://127.0.0.1:%d%s" % (origin.port, path))
            response = client.getresponse()
            assert response.status == 200
            assert response.read() == b"answer to " + path.encode()
            # Nothing said "close": the client keeps the connection, and
            # so does the daemon.
            assert not response.will_close
            if first_socket is None:
                first_socket = client.sock
            assert client.sock is first_socket
        client.close()
    finally:
        origin.stop()


KEEP = ["Proxy-Connection: keep-alive"]
KEEP_10 = KEEP + ["Connection: keep-alive"]
CLOSE = ["Proxy-Connection: close", "Connection: close"]
# (client version, its connection lines, origin framing, the connection
# lines of the answer, whether the connection stays)
CONNECTIONS = [
    ("HTTP/1.1", "", "length", KEEP, True),
    ("HTTP/1.1", "", "close", KEEP, True),
    ("HTTP/1.0", "Connection: keep-alive\r\n", "length", KEEP_10, True),
    ("HTTP/1.0", "Proxy-Connection: keep-alive\r\n", "length", KEEP_10, True),
    ("HTTP/1.0", "", "length", CLOSE, False),
    ("HTTP/1.1", "Connection: close\r\n", "length", CLOSE, False),
    ("HTTP/1.1", "Proxy-Connection: close\r\n", "length", CLOSE, False),
    ("HTTP/1.0", "Connection: keep-alive\r\n", "close", CLOSE, False),
]


@pytest.mark.parametrize("version,lines,framing,said,kept", CONNECTIONS,
                         ids=["1.1 silent", "1.1 body until close", "1.0 keep-alive",
                              "1.0 proxy keep-alive", "1.0 silent", "1.1 close",
                              "1.1 proxy close", "1.0 keep-alive body until close"])
def test_the_answer_says_whether_the_connection_stays(proxy_factory, origin_factory,  # noqa: F811
                                                      version, lines, framing, said, kept):
    proxy = proxy_factory()
    origin = framed_origin(origin_factory)
    with proxy.connect(timeout=20) as sock:
        sock.sendall(request(origin.port, "/%s/whole" % framing, version=version, lines=lines))
        answer = Answer(sock)
        assert answer.body == BODY
        assert answer.connection_lines() == said
        if kept:
            assert still_serves(sock, origin.port, version, lines)
        else:
            assert answer.ended_connection()


@pytest.mark.parametrize("sent", [
    b"GET gopher://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n",
    b"GET http://127.0.0.1/ HTTP/1.1\nHost: 127.0.0.1\n\n",
], ids=["refused scheme", "refused port", "bad request"])
def test_refusals_that_close_say_so(proxy_factory, sent):
    proxy = proxy_factory()
    with proxy.connect(timeout=20) as sock:
        sock.sendall(sent)
        answer = Answer(sock)
        assert answer.status is not None and answer.status.split()[1] >= "400"
        assert "Connection: close" in answer.lines
        assert answer.ended_connection()


# ---------------------------------------------------------------------------
# A cached copy followed while it is written ends whole or visibly cut.

PIECE = 20000
PIECES = 15


def trickling_origin(origin_factory, framing, cut, release):  # noqa: F811
    """A cacheable body sent in pieces, in chunks or with a length: the
    first piece, then, once `release` is set, the others 30 ms apart; a cut
    one stops after half the pieces."""
    whole = b"".join(bytes([65 + i]) * PIECE for i in range(PIECES))

    def script(request_text, client):
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Cache-Control: public, max-age=86400\r\n")
        head += (b"Transfer-Encoding: chunked\r\n\r\n" if framing == "chunked"
                 else b"Content-Length: %d\r\n\r\n" % len(whole))
        client.sendall(head)
        for i in range(PIECES // 2 if cut else PIECES):
            if i == 1:
                # The rest waits for the followers to be following: one
                # that came later would find the copy finished, or (cut)
                # dropped and ask the origin itself.
                release.wait(WAIT_BOUND * 2)
            piece = whole[i * PIECE:(i + 1) * PIECE]
            client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked"
                           else piece)
            time.sleep(0.03)
        if cut:
            return "close"
        if framing == "chunked":
            client.sendall(b"0\r\n\r\n")
        return None
    return origin_factory(script), whole


@pytest.mark.parametrize("framing", ["chunked", "length"])
@pytest.mark.parametrize("cut", [False, True], ids=["whole", "cut"])
def test_follower_of_a_copy_being_filled_ends_whole_or_visibly_cut(proxy_factory,
                                                                   origin_factory,  # noqa: F811
                                                                   framing, cut):
    # An I/O time-out past the wait for the followers: the origin's pause
    # while they come is no silence that ends the fill.
    proxy = proxy_factory(extra_sections=cache_section(), timeout=int(WAIT_BOUND * 2))
    release = threading.Event()
    origin, whole = trickling_origin(origin_factory, framing, cut, release)
    answers = {}
    # Set once the client's header and the first bytes of its body are in:
    # the filler's copy is being filled, a follower follows it.
    begun = {name: threading.Event() for name in ("filler", "HTTP/1.1", "HTTP/1.0")}

    def fetch(name, version):
        with proxy.connect(timeout=WAIT_BOUND * 3) as sock:
            sock.sendall(request(origin.port, "/copy", version=version))
            received = b""
            while not received.partition(b"\r\n\r\n")[2]:
                piece = sock.recv(65536)
                if not piece:
                    break
                received += piece
            begun[name].set()
            answer = Answer(sock, pending=received)
            answer.kept = answer.end == "whole" and version == "HTTP/1.1" and \
                not answer.ended_connection(timeout=1)
            answers[name] = answer

    filler = threading.Thread(target=fetch, args=("filler", "HTTP/1.1"))
    followers = [threading.Thread(target=fetch, args=(version, version))
                 for version in ("HTTP/1.1", "HTTP/1.0")]
    try:
        filler.start()
        assert begun["filler"].wait(WAIT_BOUND), "the filler got no body"
        for follower in followers:
            follower.start()
        assert wait_for(lambda: all(begun[version].is_set()
                                    for version in ("HTTP/1.1", "HTTP/1.0"))), \
            "a follower got no body while the copy was being filled"
    finally:
        release.set()
        for thread in [filler] + followers:
            if thread.is_alive():
                thread.join(WAIT_BOUND * 3)
    assert len(origin.requests) == 1
    for version in ("HTTP/1.1", "HTTP/1.0"):
        answer = answers[version]
        case = "%s %s" % (version, answer.lines)
        assert answer.headers["x-cache"].startswith("HIT from Kestrivan"), case
        if framing == "length":
            assert answer.headers["content-length"] == str(len(whole)), case
        elif version == "HTTP/1.1":
            assert answer.headers["transfer-encoding"] == "chunked", case
        else:
            assert "transfer-encoding" not in answer.headers, case
        if not cut:
            assert answer.body == whole and answer.end == "whole", case
            assert answer.kept == (version == "HTTP/1.1"), case
            continue
        # Never a short body that ends like a whole one.
        assert answer.body == whole[:len(answer.body)] and len(answer.body) < len(whole), case
        assert answer.end in ("short", "reset"), case
        if answer.framing == "close":
            assert answer.end == "reset", case
    assert "Connection: close" in answers["HTTP/1.0"].lines


# ---------------------------------------------------------------------------
# FTP downloads of unknown size (the file is missing from its directory's
# listing) end visibly cut whenever the transfer fails.

def ftp_proxy_section(timeout=30):
    return ftp_section().replace("<timeout>5</timeout>", "<timeout>%d</timeout>" % timeout)


def curl_ftp(proxy, url, *extra):
    start = time.monotonic()
    result = subprocess.run(["curl", "-sS", "--max-time", "60", "-x",
                             "http://127.0.0.1:%d" % proxy.port, "-D", "/dev/stderr", "-o", "-"]
                            + list(extra) + [url], capture_output=True, timeout=90)
    result.elapsed = time.monotonic() - start
    return result


def transfer(control, listener, sent, then, announce=False):
    """A RETR: the preliminary reply (announcing the whole size when asked),
    `sent` over the data connection, then `then` (the data connection's
    end, "close" or "reset", and the final reply, or "drop" for a control
    connection that ends without one)."""
    control.sendall(b"150 Opening BINARY mode data connection for file.bin%s.\r\n"
                    % (b" (%d bytes)" % SIZE if announce else b""))
    data, _ = listener.accept()
    data.sendall(sent)
    ending, _, reply = then.partition(" ")
    if ending == "reset":
        time.sleep(0.2)  # what was sent reaches the daemon before the reset
        reset(data)
    else:
        data.close()
    if reply == "drop":
        time.sleep(0.2)
        return "close"
    control.sendall(reply.encode() + b"\r\n")
    return None


FTP_FAILURES = {
    "data cut, then 426": lambda c, l: transfer(
        c, l, BODY[:SIZE // 3], "close 426 Connection closed; transfer aborted."),
    "426 after 100000 bytes": lambda c, l: transfer(
        c, l, BODY[:100000], "close 426 Failure writing network stream."),
    "lying 226": lambda c, l: transfer(c, l, BODY[:SIZE // 3], "close 226 Transfer complete.",
                                       announce=True),
    "control dropped": lambda c, l: transfer(c, l, BODY[:SIZE // 3], "close drop"),
    "data reset": lambda c, l: transfer(c, l, BODY[:SIZE // 3], "reset 226 Transfer complete."),
}


def ftp_server(scripted, retr):
    return scripted(COMMON, data=b"-rw-r--r-- 1 o g 5 Jan 02  2020 other.txt\r\n", retr=retr)


@pytest.mark.parametrize("version", ["--http1.1", "--http1.0"])
def test_ftp_download_of_unknown_size_whole(proxy_factory, scripted, version):  # noqa: F811
    server = ftp_server(scripted, lambda c, l: transfer(c, l, BODY, "close 226 done"))
    proxy = proxy_factory(extra_sections=ftp_proxy_section())
    result = curl_ftp(proxy, "ftp://127.0.0.1:%d/file.bin" % server.port, version)
    assert result.returncode == 0, result.stderr
    assert result.stdout == BODY
    assert b"Content-Length" not in result.stderr
    assert (b"Transfer-Encoding: chunked" in result.stderr) == (version == "--http1.1")


@pytest.mark.parametrize("version", ["--http1.1", "--http1.0"])
@pytest.mark.parametrize("failure", list(FTP_FAILURES))
def test_ftp_download_of_unknown_size_failing_is_visibly_cut(proxy_factory, scripted,  # noqa: F811
                                                            failure, version):
    server = ftp_server(scripted, FTP_FAILURES[failure])
    proxy = proxy_factory(extra_sections=ftp_proxy_section())
    result = curl_ftp(proxy, "ftp://127.0.0.1:%d/file.bin" % server.port, version)
    # curl, as any client, can tell: it fails (18, a chunked body without
    # its last chunk; 56, a reset).
    assert result.returncode in (18, 56), (result.returncode, result.stderr)
    assert result.stdout == BODY[:len(result.stdout)] and len(result.stdout) < SIZE
    assert "transfer failed" in proxy.log()
    assert proxy.running()


@pytest.mark.parametrize("data_connection", ["left open", "closed"])
def test_ftp_150_then_425_gets_a_page_at_once(proxy_factory, scripted, data_connection):  # noqa: F811
    def retr(control, listener):
        control.sendall(b"150 Opening BINARY mode data connection.\r\n")
        if data_connection == "closed":
            listener.accept()[0].close()
        control.sendall(b"425 Can't open data connection.\r\n")

    server = ftp_server(scripted, retr)
    proxy = proxy_factory(extra_sections=ftp_proxy_section(timeout=30))
    result = curl_ftp(proxy, "ftp://127.0.0.1:%d/file.bin" % server.port)
    assert result.returncode == 0, result.stderr
    # The server gave the transfer up: a failed server, not a missing file.
    assert result.stderr.startswith(b"HTTP/1.1 502 "), result.stderr
    # Long before the 30 seconds the data connection is waited for.
    assert result.elapsed < 10
    assert "transfer failed: 425 Can't open data connection." in proxy.log()
    assert "failed to retrieve FTP file" in proxy.log()


HIDDEN = {"conf": "hide_file={*.bin}\nanon_max_rate=%d\n"}


@pytest.mark.parametrize("vsftpd", [dict(HIDDEN, conf=HIDDEN["conf"] % 0)], indirect=True,
                         ids=["hidden"])
def test_vsftpd_file_missing_from_its_listing_comes_whole_in_chunks(proxy_factory, vsftpd):  # noqa: F811
    proxy = proxy_factory(extra_sections=ftp_proxy_section())
    result = curl_ftp(proxy, vsftpd["base"] + "/big.bin")
    assert result.returncode == 0, result.stderr
    with open(os.path.join(vsftpd["root"], "big.bin"), "rb") as f:
        assert result.stdout == f.read()
    assert b"Transfer-Encoding: chunked" in result.stderr
    assert "failed to retrieve FTP file information" in proxy.log()


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == pid:
                children.append(int(entry))
    return children + [grandchild for child in children for grandchild in descendants(child)]


@pytest.mark.parametrize("vsftpd", [dict(HIDDEN, conf=HIDDEN["conf"] % 40000)], indirect=True,
                         ids=["hidden-slow"])
@pytest.mark.parametrize("version", ["--http1.1", "--http1.0"])
def test_vsftpd_session_killed_mid_transfer_is_visibly_cut(proxy_factory, vsftpd, workdir,  # noqa: F811
                                                           version):
    proxy = proxy_factory(extra_sections=ftp_proxy_section())
    received = os.path.join(workdir, "received")
    with open(received, "wb") as out:
        curl = subprocess.Popen(["curl", "-sS", "--max-time", "60", "-x",
                                 "http://127.0.0.1:%d" % proxy.port, version,
                                 vsftpd["base"] + "/big.bin"], stdout=out,
                                stderr=subprocess.PIPE)
        # Once the file has begun to come, the server's session dies (its
        # data and control connections with it).
        assert wait_for(lambda: os.path.getsize(received) > 0, 20)
        sessions = descendants(vsftpd["pid"])
        assert sessions
        for pid in sessions:
            os.kill(pid, signal.SIGKILL)
        _, error = curl.communicate(timeout=60)
    assert curl.returncode in (18, 56), (curl.returncode, error)
    with open(os.path.join(vsftpd["root"], "big.bin"), "rb") as f:
        whole = f.read()
    with open(received, "rb") as f:
        got = f.read()
    assert got == whole[:len(got)] and len(got) < len(whole)
    assert "ftp: [IP:127.0.0.1] transfer failed" in proxy.log()
