"""The size each access-log record gives, in the native and the extended log
alike, against what the client received, counted on a raw socket: the bytes
of the answer's body (no header, no chunk framing), whole or cut, for every
kind of answer - relayed with a length, in chunks or until the close, cut by
the origin, by a client that leaves or one that stops reading (after a
megabyte, or at once with tens of thousands of small chunks, of one size or
of changing sizes, on their way to it), a first
client let go while a follower reads on, a follower that stops, a page that
refuses the response (URL filter, keyword filter, MIME filter, clamd), a
range and a copy from the cache - and its type the type of what the client
got. A client that stopped is let go once it took nothing for as long as a
client whose window is closed is given; reading on once its record is
written, it gets exactly what the record says, not a byte more: what was
still on its way to it is thrown away with a reset."""
import concurrent.futures
import re
import socket
import threading
import urllib.parse

import pytest

from conftest import WAIT_BOUND, read_text, stopped_reader_bound, wait_for
from test_cache import cache_section
from test_cache_fillers import roomy, unframed
from test_clamav import INFECTED, clamav_section, clamd  # noqa: F401 (fixture)
from test_mime_filter import mime_filtering, rule as mime_rule
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401
from test_url_command_pages import keywords
from test_url_filter import rule as url_rule, url_filtering

# The proxy's I/O time-out: a client that takes nothing for this long is
# let go.
IO_TIMEOUT = 5
# Bodies that the system's socket buffers cannot hold for a client that
# stops reading (a send buffer grows to a few megabytes).
LARGE = 16 * 1024 * 1024
# What a client that leaves or stops reads of the body first.
READ_FIRST = 1024 * 1024
# What a client that stops at once reads first (framing and all).
STOP_AT_ONCE = 1700
# A client's own receive buffer where its size bounds what the record may
# count beyond what it read: what the system acknowledged for it.
SMALL_RECEIVE_BUFFER = 65536
WHOLE = 300000
# The body of the first client of a copy that others follow, and the most
# its record may say when it took READ_FIRST and then nothing.
LET_GO_SIZE = 40000000
LET_GO_IO_TIMEOUT = 5
LET_GO_MOST = 8 * 1024 * 1024

BLOCK = bytes(range(256)) * 256
GAMBLING = b"<html><body>casino games and poker nights</body></html>\n"
QUIET = b"<html><body>" + b"poker " * 2000 + b"</body></html>\n"


def body_for(name, size):
    """The origin's body: a named one, or `size` bytes of a pattern."""
    if name == "gambling":
        return GAMBLING
    if name == "quiet":
        return QUIET
    if name == "infected":
        return INFECTED
    return BLOCK * (size // len(BLOCK)) + BLOCK[:size % len(BLOCK)]


def chunk_lengths(total, chunk):
    """The lengths of the chunks the origin frames `total` bytes in: 65536
    each by default, `chunk` bytes each, or with "changing" 1 to 300 bytes,
    no two neighbours of one length (a pseudo-random walk)."""
    state = 11
    left = total
    while left > 0:
        if chunk == "changing":
            state = (state * 1103515245 + 12345) % 2 ** 32
            length = 1 + (state >> 8) % 300
        else:
            length = int(chunk) if chunk else 65536
        length = min(length, left)
        yield length
        left -= length


def origin_script(request, client):
    """Answers /<framing>/<size>/<case> ("length", "chunked"; "length"
    answers a Range with 206), with the query's `status` (or 200), `type`
    (or application/octet-stream), `body` (a named body), `cache` (kept a
    day), `cut` (the body ends after that many bytes, the connection with
    it) and `chunk` (the lengths of its chunks: chunk_lengths)."""
    head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    method, target = head.split(" ")[:2]
    parts = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(parts.query)
    framing, size = parts.path.split("/")[1:3]
    body = body_for(query.get("body", [""])[0], int(size))
    lines = ["HTTP/1.1 %s Scripted" % query.get("status", ["200"])[0],
             "Content-Type: " + query.get("type", ["application/octet-stream"])[0]]
    if "cache" in query:
        lines.append("Cache-Control: public, max-age=86400")
    asked = re.search(r"(?im)^range: *bytes=(\d+)-(\d+)\s*$", head)
    if asked and framing == "length":
        first, last = int(asked.group(1)), int(asked.group(2))
        lines[0] = "HTTP/1.1 206 Partial Content"
        lines.append("Content-Range: bytes %d-%d/%d" % (first, last, len(body)))
        body = body[first:last + 1]
    lines.append("Transfer-Encoding: chunked" if framing == "chunked"
                 else "Content-Length: %d" % len(body))
    client.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    if method == "HEAD":
        return None
    cut = int(query["cut"][0]) if "cut" in query else None
    sent = body[:cut] if cut is not None else body
    # Many small chunks leave together, as an origin's buffered writes do.
    batch = bytearray()
    at = 0
    for length in chunk_lengths(len(sent), query.get("chunk", [""])[0]):
        piece = sent[at:at + length]
        at += length
        batch += b"%x\r\n%s\r\n" % (length, piece) if framing == "chunked" else piece
        if len(batch) >= 65536:
            client.sendall(batch)
            batch = bytearray()
    client.sendall(batch)
    if cut is not None:
        return "close"
    if framing == "chunked":
        client.sendall(b"0\r\n\r\n")
    return None


class Client:
    """One client on a raw connection through the proxy, in a thread: sends
    its request and reads the answer until the proxy closes or resets the
    connection. `leaves_after`: once that many body bytes (as they come,
    framing and all) arrived it closes the connection, its unread bytes
    with it; `stops_after`: it then reads nothing until `resume` is set.
    `receive_buffer`: its system's receive buffer (set before it
    connects)."""

    def __init__(self, proxy, request, leaves_after=None, stops_after=None, receive_buffer=None):
        self.request, self.leaves_after, self.stops_after = request, leaves_after, stops_after
        self.resume, self.stopped, self.first_bytes = (threading.Event(), threading.Event(),
                                                        threading.Event())
        self.head, self.raw, self.ended = None, bytearray(), None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        # What the system made of it (twice what was asked, on Linux): the
        # most it holds unread.
        self.receive_buffer = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        self.sock.settimeout(WAIT_BOUND * 4)
        self.sock.connect(("127.0.0.1", proxy.port))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pending = b""
        try:
            self.sock.sendall(self.request)
            while True:
                if self.head is not None:
                    if self.leaves_after is not None and len(self.raw) >= self.leaves_after:
                        self.ended = "left"
                        break
                    if self.stops_after is not None and len(self.raw) >= self.stops_after:
                        self.stops_after = None
                        self.stopped.set()
                        # Until the test has its record: it is let go first.
                        self.resume.wait(stopped_reader_bound(IO_TIMEOUT) + WAIT_BOUND)
                piece = self.sock.recv(65536)
                if not piece:
                    self.ended = "closed"
                    break
                if self.head is None:
                    pending += piece
                    if b"\r\n\r\n" in pending:
                        head, _, rest = pending.partition(b"\r\n\r\n")
                        self.head = head
                        self.raw += rest
                        self.first_bytes.set()
                    continue
                self.raw += piece
                self.first_bytes.set()
        except OSError as failure:
            self.ended = "reset: %r" % failure
        finally:
            self.sock.close()

    def body(self):
        """(the body bytes received, as the answer's framing carries them;
        whether they ended as a whole body does)."""
        self.thread.join(WAIT_BOUND * 4)
        assert not self.thread.is_alive(), "the client never ended"
        assert self.head is not None, "no answer came"
        return unframed(self.head, bytes(self.raw))

    def whole(self, method, body, framed_whole):
        """Whether the answer ended as a whole one does: its length
        reached, its last chunk there, or, without either, an ordinary
        close (a cut one ends with a reset); an answer to HEAD without a
        body."""
        if method == "HEAD":
            return not body
        fields = self.head.lower()
        if b"\r\ncontent-length:" in fields or b"\r\ntransfer-encoding:" in fields:
            return framed_whole
        return self.ended == "closed"

    def status(self):
        return self.head.split(b"\r\n", 1)[0].split(b" ")[1].decode()


EXTENDED = re.compile(r'"(\S+) (\S+)" (\d+) (\d+) "[^"]*" "[^"]*" (\S+) ')


def records_of(proxy, url):
    """(native record, (status, size, type) of the extended record) of each
    request for `url`, in the order they were written."""
    native = [parse_native(line) for line in native_lines(proxy)]
    native = [record for record in native if record["url"] == url]
    extended = []
    for line in read_text(proxy.extended_log).splitlines():
        match = EXTENDED.search(line)
        if match and match.group(2) == url:
            extended.append(match.group(3, 4, 5))
    return list(zip(native, extended))


def record_of(proxy, url, cache):
    """The one record of `url` with the cache code, once both logs have it."""
    def found():
        return [pair for pair in records_of(proxy, url) if pair[0]["cache"] == cache]
    assert wait_for(lambda: len(found()) == 1, stopped_reader_bound(IO_TIMEOUT)), \
        (url, cache, read_text(proxy.access_log)[-2000:])
    return found()[0]


def request_for(url, version="1.1", method="GET", extra=""):
    host = urllib.parse.urlsplit(url).netloc
    return ("%s %s HTTP/%s\r\nHost: %s\r\nConnection: close\r\n%s\r\n"
            % (method, url, version, host, extra)).encode()


# ---------------------------------------------------------------------------
# The cases. Each names its proxy (extra sections, I/O time-out), then its
# clients in order: the path asked, how the client reads, and what its
# record must say - the cache code, status, type, and how its size stands to
# the body the client received: "equal"; "within its buffer" (a client that
# left: its system acknowledged what it never read, at most its receive
# buffer); "equal, at most" LET_GO_MOST as well. A client that leaves or
# stops, and one whose origin cuts the body, must have had a cut answer. A
# client that stops has a small receive buffer of its own, so that the
# proxy has to wait for it.

def spec(path, expect, cache="TCP_MISS", status="200", mime="application/octet-stream",
         version="1.1", method="GET", extra="", leaves_after=None, stops_after=None,
         receive_buffer=None, start="after the previous"):
    if stops_after is not None and receive_buffer is None:
        receive_buffer = SMALL_RECEIVE_BUFFER
    cut = leaves_after is not None or stops_after is not None or "cut=" in path
    return dict(locals())


NOT_WHOLE = "?cut=%d" % (LARGE // 4)
URL_RULES = url_rule("deny", "refused", path="^/length/.*/refused")
MIME_RULES = mime_rule("deny", "executables", "application/x-msdownload")
KEYWORD_RULES = keywords(10, ("casino", "^text/html", "casino", 6),
                         ("poker", "^text/html", "poker", 6))
# A rule that reads HTML bodies and refuses none of these alone.
RANGE_KEYWORD_RULES = keywords(1000, ("poker", "^text/html", "poker", 1))

CASES = {
    "whole with a length": ({}, [spec("/length/%d" % WHOLE, "equal")]),
    "whole in chunks": ({}, [spec("/chunked/%d" % WHOLE, "equal")]),
    "whole until the close": ({}, [spec("/chunked/%d" % WHOLE, "equal", version="1.0")]),
    "a HEAD": ({}, [spec("/length/%d" % WHOLE, "equal", method="HEAD")]),
    "cut by the origin, with a length": ({}, [spec("/length/%d" % LARGE + NOT_WHOLE, "equal")]),
    "cut by the origin, in chunks": ({}, [spec("/chunked/%d" % LARGE + NOT_WHOLE, "equal")]),
    "cut by the origin, until the close": (
        {}, [spec("/chunked/%d" % LARGE + NOT_WHOLE, "equal", version="1.0")]),
    "a client that leaves, with a length": (
        {}, [spec("/length/%d" % LARGE, "within its buffer", leaves_after=READ_FIRST,
                  receive_buffer=SMALL_RECEIVE_BUFFER)]),
    "a client that leaves, in chunks": (
        {}, [spec("/chunked/%d" % LARGE, "within its buffer", leaves_after=READ_FIRST,
                  receive_buffer=SMALL_RECEIVE_BUFFER)]),
    "a client that leaves, until the close": (
        {}, [spec("/chunked/%d" % LARGE, "within its buffer", version="1.0",
                  leaves_after=READ_FIRST, receive_buffer=SMALL_RECEIVE_BUFFER)]),
    "a client that stops, with a length": (
        {"timeout": IO_TIMEOUT}, [spec("/length/%d" % LARGE, "equal", stops_after=READ_FIRST)]),
    "a client that stops, in chunks": (
        {"timeout": IO_TIMEOUT}, [spec("/chunked/%d" % LARGE, "equal", stops_after=READ_FIRST)]),
    "a client that stops, until the close": (
        {"timeout": IO_TIMEOUT},
        [spec("/chunked/%d" % LARGE, "equal", version="1.0", stops_after=READ_FIRST)]),
    # Stopped after a few body bytes, with tens of thousands of the origin's
    # chunks on their way to it: chunks of one size, of sizes that change
    # from one to the next, and a body with a length as the control.
    "a client that stops at once, in chunks of 100 bytes": (
        {"timeout": IO_TIMEOUT},
        [spec("/chunked/%d?chunk=100" % LARGE, "equal", stops_after=STOP_AT_ONCE)]),
    "a client that stops at once, in chunks of 1,500 bytes": (
        {"timeout": IO_TIMEOUT},
        [spec("/chunked/%d?chunk=1500" % LARGE, "equal", stops_after=STOP_AT_ONCE)]),
    "a client that stops at once, in chunks of 4,000 bytes": (
        {"timeout": IO_TIMEOUT},
        [spec("/chunked/%d?chunk=4000" % LARGE, "equal", stops_after=STOP_AT_ONCE)]),
    "a client that stops at once, in chunks of changing sizes": (
        {"timeout": IO_TIMEOUT},
        [spec("/chunked/%d?chunk=changing" % LARGE, "equal", stops_after=STOP_AT_ONCE)]),
    "a client that stops at once, with a length": (
        {"timeout": IO_TIMEOUT},
        [spec("/length/%d" % LARGE, "equal", stops_after=STOP_AT_ONCE)]),
    # The first client of a copy takes a megabyte, then nothing, while a
    # follower reads on: it is let go, and its record counts what reached
    # it, not the copy's forty megabytes.
    "a first client let go while a follower reads on": (
        {"sections": roomy(cache_section(), max_size="64M", memory="128M"),
         "timeout": LET_GO_IO_TIMEOUT},
        [spec("/chunked/%d?cache=1" % LET_GO_SIZE, "equal, at most", stops_after=READ_FIRST,
              receive_buffer=1024 * 1024),
         spec("/chunked/%d?cache=1" % LET_GO_SIZE, "equal", cache="TCP_HIT",
              start="with the previous")]),
    "a follower that stops": (
        {"sections": roomy(cache_section(), max_size="64M", memory="128M"),
         "timeout": IO_TIMEOUT},
        [spec("/chunked/%d?cache=1" % LARGE, "equal"),
         spec("/chunked/%d?cache=1" % LARGE, "equal", cache="TCP_HIT", stops_after=READ_FIRST,
              start="with the previous")]),
    "a copy from the cache": (
        {"sections": cache_section()},
        [spec("/length/%d?cache=1" % WHOLE, "equal"),
         spec("/length/%d?cache=1" % WHOLE, "equal", cache="TCP_HIT")]),
    "a range the origin answers": (
        {}, [spec("/length/%d" % WHOLE, "equal", status="206", extra="Range: bytes=1000-40999\r\n")]),
    "a range cut from the examined body": (
        {"sections": RANGE_KEYWORD_RULES},
        [spec("/length/0?body=quiet&type=text/html", "equal", status="206", mime="text/html",
              extra="Range: bytes=100-5099\r\n")]),
    "refused by the URL filter": (
        {"sections": url_filtering("allow-by-default", URL_RULES)},
        [spec("/length/%d/refused" % WHOLE, "equal", cache="TCP_DENIED", status="403",
              mime="text/html")]),
    "refused by the keyword filter": (
        {"sections": KEYWORD_RULES},
        [spec("/length/0?body=gambling&type=text/html", "equal", cache="TCP_DENIED",
              status="403", mime="text/html")]),
    "refused by the MIME filter": (
        {"sections": mime_filtering("allow-by-default", MIME_RULES)},
        [spec("/length/%d?type=application/x-msdownload" % WHOLE, "equal", cache="TCP_DENIED",
              status="403", mime="text/html")]),
    "a page in place of the origin's 404": (
        {"sections": lambda workdir: status_page(workdir, "404")},
        [spec("/length/%d?status=404" % WHOLE, "equal", status="404", mime="text/html")]),
    "refused by clamd": (
        {"clamd": True},
        [spec("/length/0?body=infected&type=text/html", "equal", cache="TCP_DENIED",
              status="403", mime="text/html")]),
}


def status_page(workdir, status):
    """A page of the proxy's own in place of every response of `status`."""
    path = "%s/%s.html" % (workdir, status)
    with open(path, "wb") as f:
        f.write(b"<html><body>%s</body></html>\n" % (b"not here " * 300))
    return ("<templates><template><enabled>true</enabled><comment></comment><groups></groups>"
            "<profiles></profiles><name>%s</name><file>%s</file><mimetype>text/html</mimetype>"
            "<status>%s</status><type>file</type><parse>false</parse></template></templates>"
            % (status, path, status))


# The cases whose clients stop reading: the proxy lets each go only once it
# took nothing for as long as a client whose window is closed is given, so
# they run side by side.
STOPPING = sorted(case for case, (_, clients) in CASES.items()
                  if any(client["stops_after"] is not None for client in clients))


def case_proxy(proxy_factory, origin_factory, request, workdir, case):
    """The proxy and origin of a case, and the tag of its URLs."""
    proxy_settings, clients = CASES[case]
    sections = proxy_settings.get("sections", "")
    if callable(sections):
        sections = sections(workdir)
    if proxy_settings.get("clamd"):
        sections += clamav_section(request.getfixturevalue("clamd").socket_path)
    proxy = proxy_factory(extra_sections=sections, maxdownload="4M",
                          timeout=proxy_settings.get("timeout", 10))
    origin = origin_factory(origin_script)
    # Each case its own URL, so that no copy of another case answers it.
    tag = "/" + re.sub(r"\W+", "-", case)
    return proxy, origin, tag


def case_problems(case, proxy, origin, tag):
    """Runs the case's clients: what their records say that differs from
    what they received, or from what the case expects."""
    _, clients = CASES[case]
    started = []
    for client_spec in clients:
        path, _, query = client_spec["path"].partition("?")
        url = "http://127.0.0.1:%d%s%s%s" % (origin.port, path, tag, "?" + query if query else "")
        if client_spec["start"] == "with the previous":
            # A follower: once the client before it has its first bytes.
            assert started[-1][0].first_bytes.wait(WAIT_BOUND), "the first client got nothing"
        elif started:
            started[-1][0].body()
        client = Client(proxy, request_for(url, client_spec["version"], client_spec["method"],
                                           client_spec["extra"]),
                        leaves_after=client_spec["leaves_after"],
                        stops_after=client_spec["stops_after"],
                        receive_buffer=client_spec["receive_buffer"])
        started.append((client, client_spec, url))

    problems = []
    for client, client_spec, url in started:
        if client_spec["stops_after"] is not None:
            # It reads on only once its record is written: what still came
            # then is what the record counted. (On a busy host it may be
            # let go before it got as far as it meant to read.)
            assert wait_for(lambda: client.stopped.is_set() or client.ended is not None), \
                "%s: the client never stopped" % case
            record_of(proxy, url, client_spec["cache"])
            client.resume.set()
        body, framed_whole = client.body()
        whole = client.whole(client_spec["method"], body, framed_whole)
        native, extended = record_of(proxy, url, client_spec["cache"])
        size = int(native["size"])
        where = "%s, %s client (%s): received %d, record %r" % (
            case, client_spec["cache"], client.ended, len(body), native)
        if (native["status"], native["mime"]) != (client_spec["status"], client_spec["mime"]):
            problems.append(where)
        if client.status() != client_spec["status"]:
            problems.append("%s: the client got %s" % (where, client.head[:200]))
        if extended != (native["status"], native["size"], native["mime"]):
            problems.append("%s: the extended record says %r" % (where, extended))
        if client_spec["expect"].startswith("equal") and size != len(body):
            problems.append(where)
        if client_spec["expect"] == "within its buffer" and not (
                len(body) <= size <= len(body) + client.receive_buffer):
            problems.append("%s: beyond a receive buffer of %d" % (where, client.receive_buffer))
        if client_spec["expect"] == "equal, at most" and size > LET_GO_MOST:
            problems.append("%s: more than %d" % (where, LET_GO_MOST))
        if whole == client_spec["cut"]:
            problems.append("%s: its answer ended %s" % (where, "whole" if whole else "cut"))
    return problems


@pytest.mark.parametrize("case", sorted(set(CASES) - set(STOPPING)))
def test_the_record_counts_the_body_each_client_received(proxy_factory, origin_factory, request,
                                                          workdir, case):
    proxy, origin, tag = case_proxy(proxy_factory, origin_factory, request, workdir, case)
    problems = case_problems(case, proxy, origin, tag)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]


def test_the_record_counts_the_body_each_stopped_client_received(proxy_factory, origin_factory,
                                                                 request, workdir):
    """The cases of clients that stop reading, each with a proxy of its own,
    all at once."""
    made = {case: case_proxy(proxy_factory, origin_factory, request, workdir, case)
            for case in STOPPING}
    with concurrent.futures.ThreadPoolExecutor(len(STOPPING)) as pool:
        runs = {case: pool.submit(case_problems, case, *made[case]) for case in STOPPING}
    problems = []
    for case in STOPPING:
        try:
            found = runs[case].result()
        except AssertionError as error:
            found = ["%s: %s" % (case, error)]
        if found:
            problems += found + [made[case][0].log()[-1500:]]
    assert not problems, "\n".join(problems)

