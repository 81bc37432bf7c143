"""What the proxy owes each message it relays, through the real daemon and a
scripted origin: a 101 no request asked for, the framing lines of answers
without a body, bare CRs, statuses out of range, a later HTTP/1.x version,
a client waiting for 100 Continue before it sends its body, Max-Forwards
on OPTIONS and TRACE, and Via both ways with the loops it reveals."""
import email.utils
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import WAIT_BOUND, HttpReader, wait_for
from loopback_peer import LoopbackPeer
from test_cache import caching_proxy  # noqa: F401 (pytest fixture)
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

CURL = "/usr/bin/curl"


def request(port, path, method=b"GET", version=b"HTTP/1.1", extra=b""):
    """A proxy-form request that leaves the connection open."""
    return (b"%s http://127.0.0.1:%d%s %s\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
            % (method, port, path.encode(), version, port, extra))


def exchange(proxy, data, count, timeout=WAIT_BOUND):
    """Sends data on one connection and reads `count` answers (None for each
    that did not come). A connection that stays is shown by the answer to a
    request sent after another on it."""
    with proxy.connect(timeout=timeout) as client:
        client.sendall(data)
        reader = HttpReader(client)
        answers = []
        for _ in range(count):
            try:
                answers.append(reader.response())
            except (socket.timeout, ConnectionResetError):
                answers.append(None)
        return answers


def status(answer):
    return None if answer is None else answer[0].split(" ")[1]


def ok(body, lines=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(body), lines, body)


def path_of(request_text):
    return request_text.split(b" ", 2)[1].decode()


def header_of(request_text, name):
    """The values of the lines called `name` in a request the origin got."""
    head = request_text.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return [line.partition(":")[2].strip() for line in head.split("\r\n")[1:]
            if line.partition(":")[0].strip().lower() == name.lower()]


# ---------------------------------------------------------------------------
# A 101 no request asked for.

SWITCH = (b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
          b"Upgrade: websocket\r\n\r\n")
POISON = ok(b"POISONED", b"Cache-Control: max-age=600\r\n")


def switching_origin(request_text, client):
    """Switches on /switch (no Upgrade asked for it), then writes an unasked
    cacheable answer on the same connection; answers anything else."""
    path = path_of(request_text)
    if path.endswith("/switch"):
        client.sendall(SWITCH)
        time.sleep(0.05)
        client.sendall(POISON)
        return None
    client.sendall(ok(b"answer of " + path.encode(), b"Cache-Control: max-age=600\r\n"))
    return None


@pytest.mark.parametrize("pipelined", [True, False], ids=["pipelined", "one-by-one"])
def test_an_unasked_switch_is_refused_and_its_connection_dropped(caching_proxy, origin_factory,
                                                                pipelined):
    origin = origin_factory(switching_origin)
    proxy = caching_proxy()
    switch = request(origin.port, "/switch", extra=b"Connection: Upgrade\r\nUpgrade: websocket\r\n")
    victim = request(origin.port, "/victim")
    with proxy.connect(timeout=WAIT_BOUND) as client:
        reader = HttpReader(client)
        client.sendall(switch + victim if pipelined else switch)
        first = reader.response()
        if not pipelined:
            client.sendall(victim)
        second = reader.response()
    assert status(first) == "502", first
    assert status(second) == "200" and second[2] == b"answer of /victim", second
    # The Upgrade never went on, and the victim went on a connection of its own.
    assert header_of(origin.requests[0], "Upgrade") == []
    assert [path_of(r) for r in origin.requests] == ["/switch", "/victim"]
    assert origin.connections == 2
    assert "101 Switching Protocols that no request asked for" in proxy.log()
    # Nothing of what followed the 101 was stored: a later client gets the
    # victim's own answer.
    answers = exchange(proxy, victim, 1)
    assert answers[0][2] == b"answer of /victim", answers


# ---------------------------------------------------------------------------
# Answers that have no body say nothing of one.

# (status, the framing line the origin adds, whether the origin's
#  connection may serve the next request)
BODILESS = [
    (b"204 No Content", b"Content-Length: 5\r\n", False),
    (b"204 No Content", b"Content-Length: 0\r\n", True),
    (b"204 No Content", b"Transfer-Encoding: chunked\r\n", False),
    (b"304 Not Modified", b"Content-Length: 5\r\n", True),
    (b"304 Not Modified", b"Content-Length: 0\r\n", True),
]


@pytest.mark.parametrize("status_line,framing,reused", BODILESS,
                         ids=[("%s %s" % (s[:3].decode(), f.split(b":")[0].decode()
                                          + f.split(b":")[1].strip().decode()))
                              for s, f, _ in BODILESS])
def test_answers_without_body_lose_their_framing_lines(proxy_factory, origin_factory,
                                                       status_line, framing, reused):
    def script(request_text, client):
        if path_of(request_text).endswith("/first"):
            client.sendall(b"HTTP/1.1 %s\r\nETag: \"v1\"\r\n%s\r\n" % (status_line, framing))
        else:
            client.sendall(ok(b"next"))

    origin = origin_factory(script)
    proxy = proxy_factory()
    conditional = b"If-None-Match: \"v1\"\r\n"
    answers = exchange(proxy, request(origin.port, "/first", extra=conditional)
                               + request(origin.port, "/next"), 2)
    first, second = answers
    assert status(first) == status_line[:3].decode(), answers
    assert "content-length" not in first[1] and "transfer-encoding" not in first[1], first
    # The client's connection is in step: the next answer is whole and its own.
    assert status(second) == "200" and second[2] == b"next", answers
    assert origin.connections == (1 if reused else 2)


# ---------------------------------------------------------------------------
# A bare CR, in an answer or a request, and statuses out of range.

BARE_CR_LINES = {
    "in a value": b"X-Note: before\rX-Injected: yes\r\n",
    "after a name": b"X-Note\r: value\r\n",
    "at a line start": b"\rX-Injected: yes\r\n",
    "in a folded line": b"X-Note: one\r\n two\rX-Injected: yes\r\n",
    "before the line end": b"X-Note: value\r\r\n",
}


@pytest.mark.parametrize("side", ["answer", "request"])
@pytest.mark.parametrize("where", sorted(BARE_CR_LINES))
def test_a_bare_cr_refuses_the_message(proxy_factory, origin_factory, side, where):
    line = BARE_CR_LINES[where]

    def script(request_text, client):
        lines = line if side == "answer" else b""
        client.sendall(b"HTTP/1.1 200 OK\r\n%sContent-Length: 2\r\n\r\nok" % lines)

    origin = origin_factory(script)
    proxy = proxy_factory()
    extra = line if side == "request" else b""
    answers = exchange(proxy, request(origin.port, "/cr", extra=extra), 1)
    assert status(answers[0]) == ("502" if side == "answer" else "400"), answers
    assert "x-injected" not in answers[0][1]
    if side == "request":
        assert origin.requests == []


@pytest.mark.parametrize("status_line", [b"600 Unknown", b"999 Unknown", b"99 Low", b"099 Low",
                                         b"abc OK", b"2x0 Mixed", b"200x Mixed", b"200OK",
                                         b"0200 Four", b"1000 Big", b"200\rX-Injected: 1"])
def test_statuses_outside_the_range_are_bad_answers(proxy_factory, origin_factory, status_line):
    origin = origin_factory(lambda r, client: client.sendall(
        b"HTTP/1.1 %s\r\nContent-Length: 2\r\n\r\nok" % status_line))
    proxy = proxy_factory()
    answers = exchange(proxy, request(origin.port, "/status"), 1)
    assert status(answers[0]) == "502", answers
    assert answers[0][2] != b"ok"


def test_the_ends_of_the_range_pass(proxy_factory, origin_factory):
    origin = origin_factory(lambda r, client: client.sendall(
        b"HTTP/1.1 599 Whatever\r\nContent-Length: 2\r\n\r\nok"))
    proxy = proxy_factory()
    answers = exchange(proxy, request(origin.port, "/last"), 1)
    assert status(answers[0]) == "599" and answers[0][2] == b"ok", answers


# ---------------------------------------------------------------------------
# A later minor version.

def test_http_1_2_is_answered_as_http_1_1_and_its_connection_kept(proxy_factory, origin_factory):
    origin = origin_factory(lambda r, client: client.sendall(ok(path_of(r).encode())))
    proxy = proxy_factory()
    answers = exchange(proxy, request(origin.port, "/one", version=b"HTTP/1.2")
                               + request(origin.port, "/two", version=b"HTTP/1.2"), 2)
    assert [a[0] if a else None for a in answers] == ["HTTP/1.1 200 OK"] * 2, answers
    assert [a[2] for a in answers] == [b"/one", b"/two"]
    assert all(header_of(r, "Via")[0].startswith("1.1 ") for r in origin.requests)


# ---------------------------------------------------------------------------
# A client that waits for 100 Continue before it sends its body.

SMALL = 300 * 1024          # read whole for the checks (upload buffer 1M)
LARGE = 1536 * 1024         # streamed to the origin


def body_of(size):
    return bytes(range(256)) * (size // 256)


def upload_origin(with_continue):
    def script(request_text, client):
        body = request_text.split(b"\r\n\r\n", 1)[1]
        client.sendall((b"HTTP/1.1 100 Continue\r\n\r\n" if with_continue else b"")
                       + ok(b"got %d" % len(body)))
    return script


def waiting_client(proxy, head, body, version=b"HTTP/1.1"):
    """Sends the header, then the body only once a 100 Continue came (an
    HTTP/1.0 client sends it at once); returns the answers in order (the
    100 included) and whether the connection closed after the last."""
    with proxy.connect(timeout=WAIT_BOUND) as client:
        reader = HttpReader(client)
        client.sendall(head)
        if version == b"HTTP/1.0":
            client.sendall(body)
        answers = [reader.response()]
        if answers[0] is not None and status(answers[0]) == "100":
            client.sendall(body)
            answers.append(reader.response())
            while answers[-1] is not None and status(answers[-1]) == "100":
                answers.append(reader.response())
        try:
            closed = reader.closed()
        except (socket.timeout, ConnectionResetError):
            closed = False
        return answers, closed


def upload_head(port, size, version=b"HTTP/1.1", chunked=False):
    framing = b"Transfer-Encoding: chunked\r\n" if chunked else b"Content-Length: %d\r\n" % size
    return request(port, "/upload", b"POST", version,
                   b"Expect: 100-continue\r\n" + framing + b"Connection: close\r\n")


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


@pytest.mark.parametrize("origin_continues", [False, True], ids=["origin-silent",
                                                                 "origin-continues"])
@pytest.mark.parametrize("size,framing", [(SMALL, "length"), (LARGE, "length"),
                                          (SMALL, "chunks")])
def test_a_waiting_client_gets_one_continue_and_the_answer(proxy_factory, origin_factory,
                                                           size, framing, origin_continues):
    origin = origin_factory(upload_origin(origin_continues))
    proxy = proxy_factory()
    body = body_of(size)
    sent = chunked(body) if framing == "chunks" else body
    answers, _ = waiting_client(proxy, upload_head(origin.port, size, chunked=framing == "chunks"),
                                sent)
    assert [status(a) for a in answers] == ["100", "200"], answers
    assert answers[1][2] == b"got %d" % size
    # The body reached the origin whole, the expectation with it.
    assert origin.requests[0].endswith(body)
    assert header_of(origin.requests[0], "Expect") == ["100-continue"]


def test_an_http_1_0_client_gets_no_continue(proxy_factory, origin_factory):
    origin = origin_factory(upload_origin(True))
    proxy = proxy_factory()
    answers, _ = waiting_client(proxy, upload_head(origin.port, SMALL, b"HTTP/1.0"),
                                body_of(SMALL), b"HTTP/1.0")
    assert [status(a) for a in answers] == ["200"], answers
    assert answers[0][2] == b"got %d" % SMALL


# A request refused after its body was read got its 100 first; one refused
# before (a body too large to read whole is not read before the access
# decision) gets its answer alone, and the connection ends, since the client
# may send the body or not.
@pytest.mark.parametrize("size,expected", [(SMALL, ["100", "403"]), (LARGE, ["403"])],
                         ids=["read-first", "refused-before-read"])
def test_a_refused_upload_is_answered_with_or_without_its_continue(proxy_factory, origin_factory,
                                                                   size, expected):
    origin = origin_factory(upload_origin(False))
    proxy = proxy_factory(rights="transparent")
    head = upload_head(origin.port, size).replace(b"Connection: close\r\n", b"")
    answers, closed = waiting_client(proxy, head, body_of(size))
    assert [status(a) for a in answers] == expected, answers
    assert closed
    assert origin.requests == []


class HastyOrigin(LoopbackPeer):
    """An origin that answers each request as soon as its header came,
    without reading the body - the refusal of an upload that an expectation
    lets a server give before the body - and then, by `after`: closes
    ("close"; with answer None, without a word), keeps the connection open
    without reading any more from it until stopped ("hold"), or reads and
    drops whatever comes until the peer closes ("drain")."""

    def __init__(self, answer, after="close"):
        self.answer = answer
        self.after = after
        self.heads = []
        self.closed = 0
        self.stopped = threading.Event()
        LoopbackPeer.__init__(self)

    def handle(self, client):
        with client:
            client.settimeout(4 * WAIT_BOUND)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    piece = client.recv(65536)
                    if not piece:
                        break
                    head += piece
                self.heads.append(head.split(b"\r\n\r\n")[0])
                if self.answer is not None:
                    client.sendall(self.answer)
                if self.after == "hold":
                    self.stopped.wait(4 * WAIT_BOUND)
                elif self.after == "drain":
                    while client.recv(65536):
                        pass
            except OSError:
                pass  # a reset ends the connection as a close does
            if self.after == "drain":
                self.closed += 1

    def stop(self):
        self.stopped.set()
        LoopbackPeer.stop(self)


REFUSAL = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
           b"big!")


def uploading_client(proxy, head, sent, waits):
    """Sends the header, then (after its 100 Continue, when it waits) the
    body from a thread of its own, which stops when the proxy stops reading
    it; returns the answers read meanwhile and whether the connection closed
    after the last."""
    with proxy.connect(timeout=WAIT_BOUND) as client:
        reader = HttpReader(client)

        def send_body():
            try:
                client.sendall(sent)
            except OSError:
                pass  # the proxy stopped reading it, as it may

        client.sendall(head)
        answers = []
        if waits:
            answers.append(reader.response())
            assert status(answers[0]) == "100", answers
        sender = threading.Thread(target=send_body)
        sender.start()
        try:
            answers.append(reader.response())
            try:
                closed = reader.closed()
            except ConnectionResetError:
                closed = True
        finally:
            sender.join(WAIT_BOUND)
    return answers, closed


# An origin that refuses an upload before its body, or drops it, while the
# proxy reads the body whole (small) or relays it as it comes (large, by
# length or in chunks), to a client that waits for its 100 Continue or one
# that sends the body at once: the client gets the origin's refusal, or a
# page saying the origin gave no answer, never a bare close; the record
# says the same, and the connection ends (the rest of the body is unread).
@pytest.mark.parametrize("waits", [True, False], ids=["waits", "at-once"])
@pytest.mark.parametrize("answer,expected", [(REFUSAL, "413"), (None, "503")],
                         ids=["refused", "dropped"])
@pytest.mark.parametrize("size,framing", [(SMALL, "length"), (LARGE, "length"),
                                          (LARGE, "chunks")])
def test_an_upload_the_origin_refuses_before_its_body_gets_the_answer(
        proxy_factory, size, framing, answer, expected, waits):
    origin = HastyOrigin(answer)
    try:
        proxy = proxy_factory()
        body = body_of(size)
        sent = chunked(body) if framing == "chunks" else body
        head = upload_head(origin.port, size, chunked=framing == "chunks")
        if not waits:
            head = head.replace(b"Expect: 100-continue\r\n", b"")
        answers, closed = uploading_client(proxy, head, sent, waits)
        final = answers[-1]
        assert status(final) == expected, answers
        if answer is not None:
            assert final[2] == b"big!"
        assert closed
        assert len(origin.heads) == 1 and origin.heads[0].startswith(b"POST /upload ")
        assert wait_for(lambda: len(native_lines(proxy)) == 1)
        assert parse_native(native_lines(proxy)[0])["status"] == expected
    finally:
        origin.stop()


# An origin that refuses an upload before its body and keeps its connection
# open without reading the rest: the relay gives up on the body after the
# I/O time-out (the body is far larger than what the sockets between hold),
# the client gets the refusal, and that connection, left inside a request,
# never carries another one.
def test_a_connection_left_inside_an_upload_is_not_reused(proxy_factory):
    origin = HastyOrigin(REFUSAL.replace(b"Connection: close\r\n", b""), "hold")
    try:
        proxy = proxy_factory(timeout=2)
        size = 256 * LARGE
        answers, closed = uploading_client(proxy, upload_head(origin.port, size),
                                           body_of(LARGE) * 256, True)
        assert [status(a) for a in answers] == ["100", "413"], answers
        assert closed
        # A later request to the same origin, from another client.
        later = exchange(proxy, request(origin.port, "/later"), 1)
        assert status(later[0]) == "413", later
        assert [head.split(b" ", 2)[1] for head in origin.heads] == [b"/upload", b"/later"]
        assert origin.connections == 2
    finally:
        origin.stop()


# A client that breaks off its upload while the origin waits for the rest
# (it said 100 Continue as soon as the request came, as nginx does): no
# answer can follow, and the proxy lets both connections go at once rather
# than wait out its I/O time-out for an answer the origin will not give.
def test_a_client_that_breaks_off_its_upload_is_let_go_at_once(proxy_factory):
    origin = HastyOrigin(b"HTTP/1.1 100 Continue\r\n\r\n", "drain")
    try:
        proxy = proxy_factory(timeout=120)
        head = upload_head(origin.port, LARGE).replace(b"Connection: close\r\n", b"")
        with proxy.connect(timeout=WAIT_BOUND) as client:
            reader = HttpReader(client)
            client.sendall(head)
            assert status(reader.response()) == "100"
            client.sendall(body_of(LARGE)[:LARGE // 2])
        assert wait_for(lambda: origin.closed == 1)
        # The worker says so once it has let the origin go too, a moment
        # after the origin saw its connection end.
        assert wait_for(lambda: "disconnected after making 1 requests" in proxy.log()), \
            proxy.log()[-2000:]
        assert len(origin.heads) == 1
    finally:
        origin.stop()


def test_curl_does_not_wait_for_its_continue(proxy_factory, origin_factory, workdir):
    if not os.access(CURL, os.X_OK):
        pytest.skip("curl is not installed (scripts/install-test-deps.sh)")
    origin = origin_factory(upload_origin(True))
    proxy = proxy_factory()
    for size in (SMALL, LARGE):
        path = os.path.join(workdir, "upload-%d" % size)
        with open(path, "wb") as f:
            f.write(body_of(size))
        # curl gives up waiting after --expect100-timeout and sends anyway:
        # a long one shows whether the 100 came.
        done = subprocess.run(
            [CURL, "-sS", "-v", "-x", "http://127.0.0.1:%d" % proxy.port, "--expect100-timeout",
             "20", "-H", "Expect: 100-continue", "--data-binary", "@" + path, "-o", "-",
             "-w", "\n%{time_total}", "http://127.0.0.1:%d/upload" % origin.port],
            capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        answer, _, elapsed = done.stdout.rpartition(b"\n")
        assert answer == b"got %d" % size
        assert b"< HTTP/1.1 100 Continue" in done.stderr
        assert float(elapsed) < 10, elapsed


# ---------------------------------------------------------------------------
# Max-Forwards.

# (method, the value sent (None: no line), what the origin gets (None: no
#  request at all; [] no line))
MAX_FORWARDS = [
    (b"OPTIONS", b"0", None),
    (b"TRACE", b"0", None),
    (b"OPTIONS", b"5", ["4"]),
    (b"TRACE", b"5", ["4"]),
    (b"TRACE", b"1", ["0"]),
    (b"OPTIONS", None, []),
    (b"TRACE", None, []),
    # A value that is no number is not acted on, and goes on as it came.
    (b"OPTIONS", b"abc", ["abc"]),
    (b"TRACE", b"-1", ["-1"]),
    # Other methods are forwarded with the field as it came.
    (b"GET", b"0", ["0"]),
    (b"POST", b"3", ["3"]),
]


@pytest.mark.parametrize("method,value,upstream", MAX_FORWARDS,
                         ids=["%s-%s" % (m.decode(), v.decode() if v else "none")
                              for m, v, _ in MAX_FORWARDS])
def test_max_forwards(proxy_factory, origin_factory, method, value, upstream):
    origin = origin_factory(lambda r, client: client.sendall(ok(b"from the origin")))
    proxy = proxy_factory()
    extra = b"Cookie: session=secret\r\nAuthorization: Basic dTpw\r\nX-Mark: m\r\n"
    if value is not None:
        extra += b"Max-Forwards: %s\r\n" % value
    if method == b"POST":
        extra += b"Content-Length: 0\r\n"
    asked = request(origin.port, "/mf", method, extra=extra)
    answers = exchange(proxy, asked + request(origin.port, "/after"), 2)
    answer = answers[0]
    assert status(answer) == "200", answers
    # The connection stays either way.
    assert answers[1][2] == b"from the origin"
    if upstream is None:
        assert [path_of(r) for r in origin.requests] == ["/after"]
        # The proxy is the origin of this answer, and dates it.
        stamp = email.utils.parsedate_to_datetime(answer[1]["date"]).timestamp()
        assert abs(stamp - time.time()) < WAIT_BOUND, answer
        if method == b"OPTIONS":
            assert "TRACE" in answer[1]["allow"] and "GET" in answer[1]["allow"]
            assert answer[2] == b""
        else:
            assert answer[1]["content-type"] == "message/http"
            assert answer[2].startswith(asked.split(b"\r\n")[0] + b"\r\n")
            assert b"Max-Forwards: 0\r\n" in answer[2] and b"X-Mark: m\r\n" in answer[2]
            assert b"secret" not in answer[2] and b"dTpw" not in answer[2]
        # Its category once, as the logger writes it.
        assert ("] request: [IP:127.0.0.1] Max-Forwards 0: %s answered here: "
                "http://127.0.0.1:%d/mf\n" % (method.decode(), origin.port)) in proxy.log()
    else:
        assert answer[2] == b"from the origin"
        assert header_of(origin.requests[0], "Max-Forwards") == upstream


# ---------------------------------------------------------------------------
# Via both ways, and the loops it shows.

ENTRY = re.compile(r"(1\.[01]) 127\.0\.0\.1:(\d+) \(Kestrivan ([^()]+)\)$")


@pytest.mark.parametrize("origin_version", [b"HTTP/1.1", b"HTTP/1.0"], ids=["origin-1.1",
                                                                           "origin-1.0"])
@pytest.mark.parametrize("client_version", [b"HTTP/1.1", b"HTTP/1.0"], ids=["client-1.1",
                                                                           "client-1.0"])
def test_via_names_the_received_protocol_both_ways(proxy_factory, origin_factory,
                                                  client_version, origin_version):
    def script(request_text, client):
        client.sendall(b"%s 200 OK\r\nVia: 1.1 upstream.test (cache)\r\nContent-Length: 2\r\n"
                       b"Connection: close\r\n\r\nok" % origin_version)
        return "close"

    origin = origin_factory(script)
    proxy = proxy_factory()
    answers = exchange(proxy, request(origin.port, "/via", version=client_version,
                                         extra=b"Via: 1.0 downstream.test\r\n"), 1)
    sent = header_of(origin.requests[0], "Via")
    assert len(sent) == 1 and sent[0].startswith("1.0 downstream.test, "), sent
    upward = ENTRY.search(sent[0])
    assert upward and upward.group(1) == client_version[-3:].decode(), sent
    assert int(upward.group(2)) == proxy.port
    received = answers[0][1]["via"]
    assert received.startswith("1.1 upstream.test (cache), "), received
    downward = ENTRY.search(received)
    assert downward and downward.group(1) == origin_version[-3:].decode(), received
    assert downward.group(2) == upward.group(2) and downward.group(3) == upward.group(3)


def test_via_loops_are_found_in_both_spellings(proxy_factory, origin_factory):
    origin = origin_factory(lambda r, client: client.sendall(ok(b"passed")))
    proxy = proxy_factory()
    answers = exchange(proxy, request(origin.port, "/first"), 1)
    version = ENTRY.search(header_of(origin.requests[0], "Via")[0]).group(3)
    own = "127.0.0.1:%d (Kestrivan %s)" % (proxy.port, version)
    for via in [own, "1.1 " + own, "1.0 " + own, "HTTP/1.1 " + own,
                "1.1 other.test (proxy), 1.1 " + own]:
        asked = len(origin.requests)
        answers = exchange(proxy, request(origin.port, "/again",
                                             extra=b"Via: %s\r\n" % via.encode()), 1)
        assert status(answers[0]) == "403", (via, answers)
        assert len(origin.requests) == asked, via
        assert "Breach: denied: loop: Via: %s" % via in proxy.log()
    # Another proxy's entry, or this proxy's for a port it does not listen
    # on, is no loop.
    for via in ["1.1 other.test (proxy)",
                "1.1 127.0.0.1:%d (Kestrivan %s)" % (origin.port, version)]:
        answers = exchange(proxy, request(origin.port, "/passes",
                                             extra=b"Via: %s\r\n" % via.encode()), 1)
        assert answers[0][2] == b"passed", (via, answers)
