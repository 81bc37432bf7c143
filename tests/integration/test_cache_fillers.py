"""The client that fills a copy others follow leaves, stops reading or
reads slowly: the fill goes on at the origin's pace for its followers, the
copy stays whole for later clients, and a slow filler still gets its whole
answer (from the copy, then from the origin when the copy outgrows the
cache). A filler nobody follows ends the fill as any failed transfer does.
The slow scripted origin and its deterministic bodies are those of the
follower tests; the clients read on raw connections at paces of their own."""
import re
import socket
import threading
import time

import pytest

from conftest import WAIT_BOUND, side_by_side, stopped_reader_bound, wait_for
from test_cache import cache_section
from test_cache_followers import HELD_ORIGIN_TIMEOUT, STORES, SlowOrigin, body_of, sha
from test_request_road import origin_factory  # noqa: F401 (fixture)


# ---------------------------------------------------------------------------
# The client that fills a copy leaves, stops reading or reads slowly while
# others follow it: the fill goes on at the origin's pace for them.

FILL_SIZE = 4 * 1024 * 1024
# A filler that stops or reads slowly holds up the proxy only once the
# system's socket buffers are full, and a send buffer grows to a few
# megabytes.
LARGE_FILL_SIZE = 16 * 1024 * 1024
# The I/O time-out of these proxies: a filler that stops reading is let go
# only once it took nothing for this long, well after its followers ended.
FILL_IO_TIMEOUT = 15
# How much more a leaving or stopping filler reads once the origin sends on.
FILL_READS_ON = 512 * 1024
# A slow filler's pace while its followers read: a small fraction of the
# origin's, so small that on a busy host the followers end long before it
# could have taken most of the body. Once they are done it reads at once.
SLOW_FILLER_RATE = 128 * 1024


# The error-log lines of a filler served from the copy, whole (its
# category once, as the logger writes it).
STAMP = r"^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] "
SERVED_FROM_THE_COPY = (STAMP + r"network: \[IP: 127\.0\.0\.1\] client slower than the origin of "
                        r"%s, which others follow: served from the copy after \d+ bytes$")
NO_LONGER_KEPT = (STAMP + r"cache: %s is no longer kept \(larger than the largest object\) after "
                  r"\d+ bytes; the requests following it get the rest$")


def log_lines_saying(proxy, words, pattern):
    """The error-log lines holding `words`: at least one, each matching
    `pattern` whole."""
    lines = [line for line in proxy.log().split("\n") if words in line]
    assert lines, proxy.log()[-3000:]
    assert all(re.match(pattern, line) for line in lines), lines
    return lines


def unframed(head, body):
    """(the body as its framing delimits it, whether it ended as a whole body
    does: its Content-Length reached, its last chunk there)."""
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        # Read by position: a body of many megabytes comes in thousands of
        # chunks, and copying what follows each would take minutes.
        data, at = [], 0
        while True:
            line_end = body.find(b"\r\n", at)
            if line_end < 0:
                return b"".join(data), False
            size = int(body[at:line_end].split(b";")[0], 16)
            at = line_end + 2
            if size == 0:
                return b"".join(data), True
            if len(body) < at + size + 2 or body[at + size:at + size + 2] != b"\r\n":
                return b"".join(data) + body[at:at + size], False
            data.append(body[at:at + size])
            at += size + 2
    length = int(fields.get(b"content-length", b"-1"))
    return body, len(body) == length


class RawReader:
    """One client on a raw connection through the proxy, in a thread: asks
    for the URL (with `headers`, further field lines of the request) and
    reads the answer until the proxy closes it. `rate` (bytes a second)
    paces the reading of the body until `unpaced` is set; `held_until`: it
    takes nothing after its first body bytes until that event is set, then
    reads at its pace from there; `behaviour` and `go`: once the event is
    set and `reads_on` more body bytes arrived, it leaves ("leaves": closes
    the connection) or stops reading ("stops": keeps it open until `let_go`
    is set)."""

    def __init__(self, proxy, url, rate=None, behaviour=None, go=None, receive_buffer=None,
                 held_until=None, reads_on=FILL_READS_ON, headers=b""):
        self.url, self.rate, self.behaviour, self.go = url, rate, behaviour, go
        self.held_until, self.reads_on, self.headers = held_until, reads_on, headers
        self.let_go = threading.Event()
        self.unpaced = threading.Event()
        self.head, self.chunks, self.received = b"", [], 0
        self.ended = None     # "closed", "reset", "left", "stopped"
        self.done_at = None   # monotonic time it ended
        self.client = socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND * 4)
        if receive_buffer:
            # Little room of its own: what it does not take stays with the proxy.
            self.client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        client = self.client
        client.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n"
                       % (self.url.encode(), self.headers))
        began, pending, stop_after = time.monotonic(), b"", None
        try:
            while True:
                if self.held_until is not None and self.received > 0:
                    self.held_until.wait(WAIT_BOUND * 4)
                    self.held_until = None
                    began = time.monotonic() - (self.received / self.rate if self.rate else 0)
                if self.behaviour and stop_after is None and self.go.is_set():
                    stop_after = self.received + self.reads_on
                if stop_after is not None and self.received >= stop_after:
                    if self.behaviour == "stops":
                        self.ended = "stopped"
                        # Until the test saw the proxy let it go.
                        self.let_go.wait(stopped_reader_bound(FILL_IO_TIMEOUT) + WAIT_BOUND)
                    else:
                        self.ended = "left"
                    break
                want = 65536
                if self.rate and not self.unpaced.is_set():
                    allowed = self.rate * (time.monotonic() - began) + 16384 - self.received
                    if allowed < 4096:
                        # Reading at its pace is the behaviour under test.
                        time.sleep((4096 - allowed) / self.rate)
                        continue
                    want = int(min(allowed, 65536))
                piece = client.recv(want)
                if not piece:
                    self.ended = "closed"
                    break
                if not self.head:
                    pending += piece
                    if b"\r\n\r\n" in pending:
                        self.head, _, rest = pending.partition(b"\r\n\r\n")
                        self.chunks.append(rest)
                        self.received = len(rest)
                        # The pace is the body's: a head that was slow to
                        # come gives no allowance to read a burst.
                        began = time.monotonic()
                    continue
                self.chunks.append(piece)
                self.received += len(piece)
        except OSError as failure:
            self.ended = "reset: %r" % failure
        finally:
            self.done_at = time.monotonic()
            client.close()

    def result(self):
        self.thread.join(WAIT_BOUND * 6)
        data, whole = unframed(self.head, b"".join(self.chunks))
        return self.head, data, whole, self.ended

    def header(self, name):
        for line in self.head.split(b"\r\n")[1:]:
            field, _, value = line.partition(b":")
            if field.strip().lower() == name.encode():
                return value.strip().decode()
        return None


FILLERS = ["leaves", "stops", "reads slowly"]


def roomy(sections, max_size="32M", memory="64M"):
    """A cache configuration that keeps objects up to `max_size`."""
    return (sections.replace("<max_size>8M</max_size>", "<max_size>%s</max_size>" % max_size)
            .replace("<memory_size>16M</memory_size>", "<memory_size>%s</memory_size>" % memory))


def filling(proxy, url, **reading):
    """The client that fills the copy of `url` (a RawReader with `reading`'s
    pace and behaviour), once its first body bytes came."""
    first = RawReader(proxy, url, **reading)
    assert wait_for(lambda: first.received > 0), "the filler got nothing"
    return first


def following(proxy, url, count=2):
    """`count` clients that follow the copy of `url`, once each got its
    first body bytes."""
    followers = [RawReader(proxy, url) for _ in range(count)]
    assert wait_for(lambda: all(f.received > 0 for f in followers)), "a follower got nothing"
    return followers


def short_followers(followers, expected):
    """A line for each follower that did not get `expected` whole."""
    problems = []
    for number, follower in enumerate(followers):
        head, data, whole, ended = follower.result()
        if sha(data) != sha(expected) or not whole:
            problems.append("follower %d: %d of %d bytes, ended whole: %s (%s)"
                            % (number, len(data), len(expected), whole, ended))
    return problems


def a_later_client(proxy, url, expected):
    """A client that asks for `url` once the fill is over, having got
    `expected` whole."""
    later = RawReader(proxy, url)
    head, data, whole, _ = later.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole)
    return later


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("framing", ["chunked", "length"])
@pytest.mark.parametrize("filler", [filler for filler in FILLERS if filler != "stops"])
def test_followers_get_the_whole_copy_at_the_origins_pace_whatever_its_filler_does(
        proxy_factory, origin_factory, workdir, store, framing, filler):  # noqa: F811
    followers_whatever_the_filler_does(proxy_factory, origin_factory, workdir, store, framing,
                                       filler)


def test_fillers_that_stop_hold_up_nobody_and_are_let_go(
        folder_proxy_factory, origin_factory):  # noqa: F811
    """A filler that stops, followed (as above, in every store and framing)
    or not (as below, in both framings): all at once, as each waits for the
    stopped filler to be let go."""
    cases = [("followed", store, framing) for store in sorted(STORES)
             for framing in ["chunked", "length"]]
    cases += [("alone", None, framing) for framing in ["chunked", "length"]]

    def run(case):
        kind, store, framing = case
        make, folder = folder_proxy_factory("stops-%s-%s-%s" % case)
        if kind == "followed":
            followers_whatever_the_filler_does(make, origin_factory, folder, store, framing,
                                               "stops")
        else:
            a_filler_without_followers_ends_the_fill(make, origin_factory, framing, "stops")
    failures = side_by_side(cases, run)
    assert not failures, "\n".join(failures)


def followers_whatever_the_filler_does(proxy_factory, origin_factory, workdir, store, framing,
                                       filler):
    """The client filling a copy leaves, stops reading or reads slowly while
    two clients follow the copy: the fill goes on at the origin's pace, the
    followers get the whole body and end long before the slow filler (and
    before a stopped filler is let go); the copy is kept for later clients;
    a slow filler still gets its whole answer, a stopped one is let go
    once it took nothing for as long as a client whose window is closed is
    given."""
    size = FILL_SIZE if filler == "leaves" else LARGE_FILL_SIZE
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir)), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/%s/%s" % (framing, filler.replace(" ", "-"))
    url = slow.url(path)
    expected = body_of(path, size)

    go = threading.Event()
    first = filling(proxy, url, rate=SLOW_FILLER_RATE if filler == "reads slowly" else None,
                    behaviour=None if filler == "reads slowly" else filler.split()[0],
                    go=go, receive_buffer=65536)
    followers = following(proxy, url)
    # The origin sends on; the filler leaves or stops once it took a little
    # more of it.
    go.set()
    slow.release(path)

    problems = short_followers(followers, expected)
    for number, follower in enumerate(followers):
        if not (follower.header("x-cache") or "").startswith("HIT"):
            problems.append("follower %d: %r" % (number, follower.head))
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    followers_done = max(f.done_at for f in followers)

    if filler == "reads slowly":
        # At the origin's pace: the filler had most of its body still to
        # take when the followers were done (a fill held to the filler's
        # pace ends them only once it took all but what the proxy's send
        # buffer holds, a few megabytes), and then got all of it.
        assert first.received < size // 2, (first.received, size)
        first.unpaced.set()
        head, data, whole, ended = first.result()
        assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
        assert first.done_at > followers_done
    elif filler == "stops":
        let_go = "client did not take the relayed data in time"
        # The followers did not wait for the filler to be let go.
        assert let_go not in proxy.log()
        assert wait_for(lambda: let_go in proxy.log(), stopped_reader_bound(FILL_IO_TIMEOUT)), \
            proxy.log()[-3000:]
        first.let_go.set()
        assert first.result()[3] == "stopped"
    else:
        assert first.result()[3] == "left"
    if filler != "leaves":
        # It fell behind while others followed: served from the copy.
        assert "served from the copy" in proxy.log(), proxy.log()[-3000:]

    # The copy was kept whole: a later client gets it from the cache, and
    # the origin was asked once.
    later = a_later_client(proxy, url, expected)
    assert (later.header("x-cache") or "").startswith("HIT"), later.head
    assert slow.gets[path] == 1, slow.gets


@pytest.mark.parametrize("framing", ["chunked", "length"])
def test_a_filler_without_followers_that_leaves_ends_the_fill(
        proxy_factory, origin_factory, framing):  # noqa: F811
    a_filler_without_followers_ends_the_fill(proxy_factory, origin_factory, framing, "leaves")


def a_filler_without_followers_ends_the_fill(proxy_factory, origin_factory, framing, filler):
    """Nobody follows the copy: a filler that leaves, or stops reading for
    as long as a client whose window is closed is given, ends the transfer
    as before: it is logged as failed, the copy is dropped and the next
    client's request goes to the origin."""
    size = LARGE_FILL_SIZE if filler == "stops" else FILL_SIZE
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(cache_section()), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/%s/alone-%s" % (framing, filler)
    url = slow.url(path)
    expected = body_of(path, size)
    go = threading.Event()
    first = filling(proxy, url, behaviour=filler, go=go, receive_buffer=65536)
    go.set()
    slow.release(path)
    if filler == "stops":
        assert wait_for(lambda: "client did not take the relayed data in time" in proxy.log(),
                        stopped_reader_bound(FILL_IO_TIMEOUT)), proxy.log()[-3000:]
        first.let_go.set()
    first.result()
    assert wait_for(lambda: "process: transfer failed" in proxy.log()), proxy.log()[-3000:]
    assert "allowing transfer with no client to continue" not in proxy.log()

    later = a_later_client(proxy, url, expected)
    assert (later.header("x-cache") or "").startswith("MISS"), later.head
    assert slow.gets[path] == 2, slow.gets


def test_a_slow_filler_gets_its_whole_answer_when_the_copy_outgrows_the_cache(
        proxy_factory, origin_factory, workdir):
    """A slow filler served from the copy, whose chunked body then outgrows
    the cache's largest object: the copy is no longer kept, but the filler
    and its followers get the rest through the followers' window (what the
    slow filler has not taken waiting in its spill file), in well-framed
    answers."""
    # Larger than the largest object (8M), which is larger than what the
    # system's buffers take before the filler falls behind.
    slow = SlowOrigin(origin_factory, size=LARGE_FILL_SIZE, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=cache_section(), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/chunked/outgrows"
    url = slow.url(path)
    expected = body_of(path, LARGE_FILL_SIZE)
    first = filling(proxy, url, rate=SLOW_FILLER_RATE, receive_buffer=65536)
    followers = following(proxy, url)
    # Behind the copy while the origin holds the second half: the copy
    # outgrows the cache only once the filler is served from it.
    assert wait_for(lambda: "served from the copy" in proxy.log()), proxy.log()[-3000:]
    slow.release(path)
    for follower in followers:
        head, data, whole, ended = follower.result()
        assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
    first.unpaced.set()
    head, data, whole, ended = first.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
    log_lines_saying(proxy, "served from the copy", SERVED_FROM_THE_COPY % re.escape(url))
    log_lines_saying(proxy, "is no longer kept", NO_LONGER_KEPT % re.escape(url))


@pytest.mark.parametrize("store", sorted(STORES))
def test_clients_leaving_a_followed_copy_never_cut_the_others(proxy_factory, origin_factory,
                                                              workdir, store):
    """Wave after wave, 30 clients ask for one URL at once (chunked and with
    a length in turn) and about one in thirty leaves in the middle of the
    body: in every other wave the client filling the copy, else one of its
    followers. Every client that stays gets the whole body, and the origin
    is asked once per URL."""
    slow = SlowOrigin(origin_factory, size=2 * 1024 * 1024, piece=65536, pause=0.005)
    proxy = proxy_factory(extra_sections=STORES[store](workdir), maxdownload="8M",
                          timeout=HELD_ORIGIN_TIMEOUT)
    problems, left = [], 0
    for wave in range(12):
        path = "/%s/wave-%d" % ("chunked" if wave % 2 else "length", wave)
        url = slow.url(path)
        expected = body_of(path, slow.size)
        go = threading.Event()
        filler_leaves = wave % 4 < 2
        first = RawReader(proxy, url, behaviour="leaves" if filler_leaves else None, go=go,
                          receive_buffer=65536)
        assert wait_for(lambda: first.received > 0), "wave %d: the filler got nothing" % wave
        others = [RawReader(proxy, url, behaviour="leaves" if (not filler_leaves and n == 7)
                            else None, go=go) for n in range(29)]
        assert wait_for(lambda: all(o.received > 0 for o in others)), \
            "wave %d: a follower got nothing" % wave
        go.set()
        slow.release(path)
        for number, reader in enumerate([first] + others):
            head, data, whole, ended = reader.result()
            if reader.behaviour:
                left += ended == "left"
                continue
            if sha(data) != sha(expected) or not whole:
                problems.append("wave %d client %d: %d of %d bytes, ended whole: %s (%s)"
                                % (wave, number, len(data), len(expected), whole, ended))
        if slow.gets[path] != 1:
            problems.append("wave %d: the origin was asked %d times" % (wave, slow.gets[path]))
    assert left == 12
    assert not problems, "\n".join(problems[:20]) + "\n" + proxy.log()[-3000:]
