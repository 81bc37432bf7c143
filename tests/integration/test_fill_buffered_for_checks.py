"""A copy filled by a client whose answer is first read into the download
buffer (here: to be coded for it), while other clients follow the copy:
read whole, or going on as a stream once the body outgrew the buffer.
Whatever the filler does while the buffered body goes out to it (leaves,
stops reading, reads slowly), the fill goes on at the origin's pace and
every follower gets the whole body, at once."""
import gzip
import socket
import threading
import time

import pytest

from conftest import WAIT_BOUND, wait_for
from test_cache_fillers import (FILL_IO_TIMEOUT, a_later_client, following, roomy,
                                short_followers, unframed)
from test_cache_followers import STORES, SlowOrigin, body_of, sha
from test_request_road import origin_factory  # noqa: F401

# The download buffer: the filler falls behind, leaves or stops while the
# buffered first part of this size is still going out to it.
DOWNLOAD_BUFFER = "8M"
BUFFERED = 8 * 1024 * 1024
# What the filler takes of that part before it does so.
FILLER_TAKES = 128 * 1024
# Bytes a second of a slow filler: far below the origin's pace.
SLOW_RATE = 64 * 1024


class CodedFiller:
    """A client that accepts gzip (so the proxy buffers its answer to code
    it), on a raw connection with little receive room, in a thread: it
    takes FILLER_TAKES body bytes and then leaves, stops reading until
    let_go is set, or goes on reading at SLOW_RATE until `hurry` is set.
    Until `go` is set it takes nothing after its first bytes, unless it
    reads slowly."""

    def __init__(self, proxy, url, behaviour, go):
        self.behaviour = behaviour
        self.url_bytes = url.encode()
        self.go = go
        self.hurry = threading.Event()
        self.let_go = threading.Event()
        self.received = 0
        self.data = []
        self.ended = None
        self.client = socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND * 4)
        self.client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        client = self.client
        client.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                       b"Connection: close\r\n\r\n" % self.url_bytes)
        began, stop_after = time.monotonic(), None
        try:
            while True:
                if self.behaviour != "reads slowly" and self.received > 0 and stop_after is None:
                    # Held until the followers are there.
                    self.go.wait(WAIT_BOUND * 4)
                    stop_after = self.received + FILLER_TAKES
                if stop_after is not None and self.received >= stop_after:
                    if self.behaviour == "stops":
                        self.ended = "stopped"
                        self.let_go.wait(WAIT_BOUND * 4)
                    else:
                        self.ended = "left"
                    return
                want = 65536
                if self.behaviour == "reads slowly" and not self.hurry.is_set():
                    allowed = SLOW_RATE * (time.monotonic() - began) + 16384 - self.received
                    if allowed < 4096:
                        time.sleep((4096 - allowed) / SLOW_RATE)
                        continue
                    want = int(min(allowed, 65536))
                piece = client.recv(want)
                if not piece:
                    self.ended = "closed"
                    return
                self.data.append(piece)
                self.received += len(piece)
        except (OSError, socket.timeout) as failure:
            self.ended = "reset: %r" % failure
        finally:
            client.close()

    def result(self):
        self.thread.join(WAIT_BOUND * 6)
        return self.ended


# (case, framing, body size, whether the origin holds the second half of
# the body until the followers are there): a body larger than the download
# buffer (it must go on as a stream past it, the buffered part being more
# than the system's buffers take), and one that fits it (read whole, then
# sent to the filler at its pace).
BODIES = [("past the buffer", "chunked", 20 * 1024 * 1024, True),
          ("within the buffer", "length", 7 * 1024 * 1024, False)]


def whole_answer(data):
    """The body of an answer as its framing and coding deliver it, and
    whether it ended whole."""
    head, _, rest = data.partition(b"\r\n\r\n")
    body, whole = unframed(head, rest)
    if b"content-encoding: gzip" in head.lower():
        try:
            body = gzip.decompress(body)
        except (OSError, EOFError):
            return body, False
    return body, whole


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("filler", ["leaves", "stops", "reads slowly"])
@pytest.mark.parametrize("case,framing,size,held", BODIES, ids=[b[0] for b in BODIES])
def test_followers_of_a_fill_buffered_for_its_client_get_the_whole_body(
        proxy_factory, origin_factory, workdir, case, framing, size, held, store,
        filler):  # noqa: F811
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir)),
                          maxdownload=DOWNLOAD_BUFFER, timeout=FILL_IO_TIMEOUT,
                          compressout="true", compressmime="application/octet-stream")
    path = "/%s/%s-%s" % (framing, case.replace(" ", "-"), filler.replace(" ", "-"))
    url = slow.url(path)
    expected = body_of(path, size)
    if not held:
        # The filler gets nothing before the whole body was read.
        slow.release(path)

    go = threading.Event()
    first = CodedFiller(proxy, url, filler, go)
    assert wait_for(lambda: first.received > 0), "the filler got nothing"
    followers = following(proxy, url)
    go.set()
    slow.release(path)

    problems = short_followers(followers, expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    if filler == "reads slowly":
        # At the origin's pace: the filler had taken little of the buffered
        # part (the system's buffers hold a few megabytes of it) when the
        # followers were done.
        assert first.received < BUFFERED // 4, (first.received, BUFFERED)
        first.hurry.set()
    if filler == "stops":
        first.let_go.set()
    first.result()
    if filler == "reads slowly":
        # It got its answer whole too.
        body, whole = whole_answer(b"".join(first.data))
        assert sha(body) == sha(expected) and whole, (len(body), whole, first.ended)

    # The copy was kept whole: the origin was asked once.
    a_later_client(proxy, url, expected)
    assert slow.gets[path] == 1, slow.gets
