"""Header blocks that come slowly, through the real daemon on the real clock
with an I/O time-out of a few seconds: a header block, the client's request
or a peer's answer, must come whole within the time-out counted from its
first byte, however steadily it comes. Clients sending their header a byte a
second are let go at the time-out (the connection closed without an
answer, as for a header that stops); so are clients sending header lines in
a steady stream that never ends (within the size bound), and the log says
how each header was cut short: not whole in time, or closed, after how many
bytes and seconds. A 60 KB header sent steadily well within the time-out is
read whole, either way; an origin's answer, an interim answer's final one
and a parent's answer to CONNECT that come a byte a second, or as header
lines without end, are cut at the time-out, and the client gets the
gateway's answer for a peer that does not answer. The wait for a persistent
connection's next request keeps the keep-alive time-out: the header's
time-out starts at its first byte."""
import re
import select
import socket
import time

import pytest

from conftest import WAIT_BOUND, read_to_close, wait_for
from loopback_peer import LoopbackPeer
from test_parents import forward_section
from test_request_road import (get, native_lines, origin_factory,  # noqa: F401 (fixture)
                               parse_native)

IO_TIMEOUT = 5
# A header cut at the time-out is let go within this many seconds of its
# first byte: room for a loaded host.
LET_GO_WITHIN = 12
# What the log says of a client let go inside its header (its time ran out,
# or it closed, after so many bytes and seconds), and of one let go before a
# whole line of it came.
CUT_LINE = re.compile(r"request: header cut short by 127\.0\.0\.1: (not whole|closed) after "
                      r"(\d+) bytes in (\d+\.\d) seconds$", re.M)
NO_LINE = "request: timeout waiting for header from 127.0.0.1"


def cut_lines(proxy):
    """(how, bytes, seconds) of each "header cut short" line of the log."""
    return [(how, int(count), float(seconds))
            for how, count, seconds in CUT_LINE.findall(proxy.log())]


# The longest single wait of peer_closed. A select that a stop and a
# continue of its process interrupt begins again with what was left of
# its time-out when it stopped: the time stopped does not count, and a
# peer stopped most of the time would wait several times as long as it
# meant. Short waits against a deadline keep its pace by the clock.
PEER_WAIT_SLICE = 0.01


def peer_closed(sock, wait):
    """Waits up to `wait` seconds for the other end to close (or reset) the
    socket; True when it did. Bytes that come meanwhile are read and
    dropped."""
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([sock], [], [], min(left, PEER_WAIT_SLICE))
        if not readable:
            continue
        try:
            if not sock.recv(65536):
                return True
        except OSError:
            return True


def trickle(sock, data, every=1.0):
    """Sends data a byte every `every` seconds until it is all sent or the
    other end closes; True when it closed first."""
    for at in range(len(data)):
        try:
            sock.sendall(data[at:at + 1])
        except OSError:
            return True
        if peer_closed(sock, every):
            return True
    return False


def stream_lines(sock, head, line=b"X-More: and more\r\n", every=0.01):
    """Sends `head`, then `line` every `every` seconds, never the end of the
    header, until the other end closes (True) or far past any time-out."""
    try:
        sock.sendall(head)
    except OSError:
        return True
    deadline = time.monotonic() + 4 * IO_TIMEOUT + WAIT_BOUND
    while time.monotonic() < deadline:
        try:
            sock.sendall(line)
        except OSError:
            return True
        if peer_closed(sock, every):
            return True
    return False


def answer_text(body=b"slow header\n", lines=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(body), lines, body))


def plain_answer(request, client):
    client.sendall(answer_text())
    return "close"


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory(timeout=IO_TIMEOUT)


# ---------------------------------------------------------------------------
# Clients

def test_clients_sending_their_header_a_byte_a_second_are_let_go(proxy, origin_factory):
    origin = origin_factory(plain_answer)
    # Long enough that a byte a second would last minutes.
    request = get(origin.port, "/trickle", extra=b"X-Pad: " + b"p" * 100 + b"\r\n")
    clients = [proxy.connect(timeout=30) for _ in range(20)]
    first_byte, closed, received = {}, {}, {}
    try:
        for sent in range(len(request)):
            tick = time.monotonic()
            for client in clients:
                if client in closed:
                    continue
                try:
                    client.sendall(request[sent:sent + 1])
                    first_byte.setdefault(client, time.monotonic())
                except OSError:
                    closed[client] = time.monotonic()
            # Until the next byte is due: who the proxy let go.
            while time.monotonic() < tick + 1.0:
                waiting = [c for c in clients if c not in closed]
                if not waiting:
                    break
                readable, _, _ = select.select(waiting, [], [],
                                               max(0.0, tick + 1.0 - time.monotonic()))
                for client in readable:
                    try:
                        piece = client.recv(65536)
                    except OSError:
                        piece = b""
                    if piece:
                        received[client] = received.get(client, b"") + piece
                    else:
                        closed[client] = time.monotonic()
            if len(closed) == len(clients) or time.monotonic() > tick + WAIT_BOUND:
                break
    finally:
        for client in clients:
            client.close()
    assert len(closed) == len(clients), "%d of %d let go" % (len(closed), len(clients))
    held = sorted(closed[c] - first_byte[c] for c in clients)
    # Each had the whole time-out, and not much more.
    assert held[0] >= IO_TIMEOUT - 0.5, held
    assert held[-1] <= LET_GO_WITHIN, held
    # Let go as a header that stops is: closed without an answer (its first
    # line was not whole yet).
    assert received == {}
    assert wait_for(lambda: proxy.log().count(NO_LINE) == len(clients)), proxy.log()[-3000:]
    assert origin.requests == []
    assert native_lines(proxy) == []


# A 60 KB header line, in a request or in an answer, sent in twenty pieces:
# within two seconds (against a time-out of five) it is read whole; over ten
# seconds, each piece well within the time-out of the one before, or half
# of it and then nothing, it is cut at the time-out: the client's connection
# ends without an answer, an origin's header gets a 504.
LONG_LINE = b"Cookie: c=" + b"v" * (60000 - len(b"Cookie: c="))
PACES = {"within the time-out": 0.1, "past the time-out": 0.5, "stops half way": None}


def send_in_pieces(sock, data, pace, origin):
    """Twenty pieces `pace` seconds apart; with no pace half of them, and
    then nothing. An origin stops when the proxy closes, and waits for that
    after the half; a client reads nothing meanwhile, its answer is read
    after."""
    piece = len(data) // 20 + 1
    for at in range(0, len(data), piece):
        if pace is None and at >= len(data) // 2:
            if origin:
                peer_closed(sock, 4 * IO_TIMEOUT + WAIT_BOUND)
            return
        try:
            sock.sendall(data[at:at + piece])
        except OSError:
            return
        if origin and peer_closed(sock, pace or 0):
            return
        if not origin:
            time.sleep(pace or 0)


@pytest.mark.parametrize("pace", list(PACES))
@pytest.mark.parametrize("direction", ["request", "answer"])
def test_a_large_header_is_read_whole_only_within_the_time_out(proxy, origin_factory, direction,
                                                               pace):
    body = b"slow header\n"

    def script(request, client):
        if direction == "request":
            client.sendall(answer_text(body))
        else:
            send_in_pieces(client, answer_text(body, b"Set-" + LONG_LINE + b"\r\n"), PACES[pace],
                           origin=True)
        return "close"

    origin = origin_factory(script)
    request = get(origin.port, "/long", extra=LONG_LINE + b"\r\n" if direction == "request"
                  else b"")
    with proxy.connect(timeout=4 * IO_TIMEOUT + WAIT_BOUND) as client:
        if direction == "request":
            send_in_pieces(client, request, PACES[pace], origin=False)
        else:
            client.sendall(request)
        answer = read_to_close(client)
    if pace == "within the time-out":
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
        assert answer.endswith(b"\r\n\r\n" + body)
        sent = origin.requests[0] if direction == "request" else answer
        prefix = b"\r\n" if direction == "request" else b"\r\nSet-"
        assert prefix + LONG_LINE + b"\r\n" in sent
        return
    if direction == "request":
        assert answer == b""
        assert origin.requests == []
        assert wait_for(lambda: cut_lines(proxy)), proxy.log()[-2000:]
        [(how, count, seconds)] = cut_lines(proxy)
        # What came by the time-out: whole pieces, the lines before the
        # long one whole, its start in the buffer.
        piece = len(request) // 20 + 1
        assert how == "not whole" and count % piece == 0 and 0 < count < len(request), count
        if PACES[pace] is None:
            assert count == -(-(len(request) // 2) // piece) * piece
        assert IO_TIMEOUT <= seconds <= LET_GO_WITHIN, seconds
    else:
        assert answer.startswith(b"HTTP/1.1 504 "), answer[:200]
        assert wait_for(lambda: len(native_lines(proxy)) == 1)
        assert parse_native(native_lines(proxy)[0])["status"] == "504"


# A client's header that does not come whole: its lines stream on without
# end (a line every 10 ms, far within the size bound by the time-out), stop,
# or end with the client closing. Each is let go, the first two at the
# time-out, without an answer and without a record, and the log says how
# and after how much.
HEAD = b"GET http://127.0.0.1:%d/cut HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "
CUTS = {"streams on": "not whole", "stops": "not whole", "closes": "closed"}


@pytest.mark.parametrize("way", list(CUTS))
def test_a_client_header_cut_short_is_let_go_and_logged_as_it_ended(proxy, origin_factory, way):
    origin = origin_factory(plain_answer)
    head = HEAD % origin.port
    line = b"X-More: and more\r\n"
    with proxy.connect(timeout=4 * IO_TIMEOUT + WAIT_BOUND) as client:
        started = time.monotonic()
        if way == "streams on":
            let_go = stream_lines(client, head, line)
        else:
            client.sendall(head)
            if way == "closes":
                client.shutdown(socket.SHUT_WR)
            let_go = peer_closed(client, 4 * IO_TIMEOUT + WAIT_BOUND)
        took = time.monotonic() - started
    assert let_go
    assert took <= LET_GO_WITHIN, took
    assert wait_for(lambda: cut_lines(proxy)), proxy.log()[-2000:]
    [(how, count, seconds)] = cut_lines(proxy)
    assert how == CUTS[way]
    if way == "streams on":
        assert count > len(head) and (count - len(head)) % len(line) == 0, count
        assert count < 64 * 1024
    else:
        assert count == len(head)
    if how == "not whole":
        assert IO_TIMEOUT <= seconds <= LET_GO_WITHIN, seconds
        assert took >= IO_TIMEOUT - 0.5, took
    else:
        assert seconds < IO_TIMEOUT, seconds
    assert origin.requests == []
    assert native_lines(proxy) == []


# A persistent connection's next request may come late within the keep-alive
# time-out (here twice the I/O time-out), after nothing or after a blank
# line (which some clients send after a body): sent whole at once, it is
# answered on the same connection.
@pytest.mark.parametrize("before", [b"", b"\r\n"], ids=["idle", "blank line, then idle"])
def test_the_keep_alive_wait_is_not_charged_to_the_next_header(proxy_factory, origin_factory,
                                                               before):
    proxy = proxy_factory(timeout=3, keepalivetimeout=20)
    origin = origin_factory(lambda request, client: client.sendall(answer_text()))

    def request(path):
        return (b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                % (origin.port, path.encode(), origin.port))

    with proxy.connect(timeout=30) as client:
        answers = b""
        client.sendall(request("/first"))
        while answers.count(b"slow header\n") < 1:
            piece = client.recv(65536)
            assert piece, answers
            answers += piece
        client.sendall(before)
        assert not peer_closed(client, 6), "let go while idle"
        client.sendall(request("/second"))
        while answers.count(b"slow header\n") < 2:
            piece = client.recv(65536)
            assert piece, answers
            answers += piece
    assert answers.count(b"HTTP/1.1 200 OK\r\n") == 2, answers
    assert len(origin.requests) == 2


# ---------------------------------------------------------------------------
# Peers' answers

INTERIM = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"


# How a peer's header goes on without end: a byte a second, or a header
# line every 10 ms (well within the size bound by the time-out).
def slowly(sock, head):
    trickle(sock, head)


def streaming(sock, head):
    stream_lines(sock, head[:head.index(b"\r\n") + 2])


PEER_PACES = {"a byte a second": slowly, "header lines without end": streaming}


def trickled_answer(pace):
    def script(request, client):
        pace(client, answer_text())
        return "close"
    return script


def trickled_after_an_interim_answer(pace):
    def script(request, client):
        client.sendall(INTERIM)
        pace(client, answer_text())
        return "close"
    return script


@pytest.mark.parametrize("pace", list(PEER_PACES))
@pytest.mark.parametrize("script", [trickled_answer, trickled_after_an_interim_answer],
                         ids=["answer", "final answer after an interim one"])
def test_an_origin_sending_its_header_without_end_is_cut_at_the_time_out(
        proxy, origin_factory, script, pace):
    origin = origin_factory(script(PEER_PACES[pace]))
    with proxy.connect(timeout=4 * IO_TIMEOUT + WAIT_BOUND) as client:
        started = time.monotonic()
        client.sendall(get(origin.port, "/trickled"))
        answer = read_to_close(client)
        took = time.monotonic() - started
    assert took <= LET_GO_WITHIN, took
    if script is trickled_after_an_interim_answer:
        assert answer.startswith(b"HTTP/1.1 103 Early Hints\r\n"), answer[:300]
        answer = answer[answer.index(b"\r\n\r\n") + 4:]
    # The gateway's answer for an origin that does not answer in time.
    assert answer.startswith(b"HTTP/1.1 504 Gateway Timeout\r\n"), answer[:300]
    assert b"slow header" not in answer
    assert wait_for(lambda: len(native_lines(proxy)) == 1)
    assert parse_native(native_lines(proxy)[0])["status"] == "504"


class TricklingParent(LoopbackPeer):
    """A parent proxy that reads a request and answers it at `pace`."""

    def __init__(self, answer, pace=slowly):
        self.answer = answer
        self.pace = pace
        self.requests = []
        LoopbackPeer.__init__(self)

    def handle(self, client):
        client.settimeout(WAIT_BOUND)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = client.recv(65536)
                if not piece:
                    return
                head += piece
            self.requests.append(head)
            self.pace(client, self.answer)
        except OSError:
            pass
        finally:
            client.close()


@pytest.mark.parametrize("pace", list(PEER_PACES))
def test_a_parent_answering_connect_without_end_opens_no_tunnel(proxy_factory, pace):
    parent = TricklingParent(b"HTTP/1.1 200 Connection established\r\nX-Pad: " + b"p" * 40
                             + b"\r\n\r\n", PEER_PACES[pace])
    proxy = proxy_factory(timeout=IO_TIMEOUT, connectports="",
                          extra_sections=forward_section(parent.port))
    try:
        with proxy.connect(timeout=4 * IO_TIMEOUT + WAIT_BOUND) as client:
            started = time.monotonic()
            client.sendall(b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n")
            answer = read_to_close(client)
            took = time.monotonic() - started
    finally:
        parent.stop()
    assert parent.requests and parent.requests[0].startswith(b"CONNECT 127.0.0.1:443 ")
    assert took <= LET_GO_WITHIN, took
    # Its status line came, its header never whole: no tunnel.
    assert answer.startswith(b"HTTP/1.1 503 "), answer[:300]
    assert b"Connection established" not in answer
    assert "failed CONNECT to 127.0.0.1:443" in proxy.log()
