"""Each client of a copy being filled goes at its own pace, bounded by the
origin's, as a client alone would: whatever the client that fills the copy
does (reads slowly, stops reading, leaves), its followers end about when the
origin has sent the body, whole, whether the copy is kept or let go while
they follow it, in memory or on disk, chunked or with a length. The slow
scripted origin of the follower tests and raw clients reading at paces of
their own; every body is checked against the origin's by sha256."""
import threading
import time

import pytest

from conftest import WAIT_BOUND, wait_for
from test_cache_fillers import RawReader, filling, following, roomy
from test_cache_followers import STORES, SlowOrigin, sha
from test_let_go_copies import CUT_LINE, MIB, curl, whole_problems
from test_request_road import origin_factory  # noqa: F401 (fixture)

# The I/O time-out of these proxies: a stopped client is let go only after
# it, long after its followers are done however busy the host (and the
# origin, which holds its body until the followers are there, is not cut
# meanwhile). The followers are judged by what the proxy did while they
# read, not by how long they took: one held to the slow client's pace ends
# after that client had most of its body, one that waited for the stopped
# client after the proxy let that client go.
IO_TIMEOUT = int(WAIT_BOUND * 2)
SLOW_RATE = 128 * 1024
# What the proxy says when it lets a client go that took nothing for the
# time-out.
LET_GO_LINE = "did not take the relayed data in time"


def origin_sent_all(slow, path, size):
    """Waits until the origin handed its whole body to its socket."""
    assert wait_for(lambda: slow.sent.get(path, 0) >= size, WAIT_BOUND * 2), slow.sent


# ---------------------------------------------------------------------------
# The slow first client of a chunked answer past the largest object.

def test_a_slow_first_client_neither_stalls_nor_cuts_the_followers_of_a_copy_let_go(
        proxy_factory, origin_factory, workdir):  # noqa: F811
    """A 12 MiB chunked answer whose copy is let go at the largest object
    (8M) while its first client reads at 100 KB/s and five clients follow
    at full speed: the five get the whole body while the first one has had
    less than half of it, the first one later, and nobody's answer is said
    to be cut by its origin."""
    size = 12 * MIB
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.005, holds=[MIB])
    proxy = proxy_factory(extra_sections=STORES["memory"](workdir), timeout=IO_TIMEOUT)
    path = "/chunked/twelve-mebibytes"
    url = slow.url(path)
    expected = slow.body(path)

    first = filling(proxy, url, rate=100 * 1000, receive_buffer=65536)
    followers = following(proxy, url, 5)
    released = time.monotonic()
    slow.release(path)

    problems = whole_problems([("follower %d" % n, f) for n, f in enumerate(followers)],
                              expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    took = max(f.done_at for f in followers) - released
    print("the followers took %.1f s; the first client had %d bytes then" % (took, first.received))
    assert first.received < size // 2, first.received
    assert "is no longer kept (larger than the largest object)" in proxy.log()
    # The first client reads on, at once now, from what was held for it.
    first.unpaced.set()
    head, data, whole, ended = first.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
    assert "its origin failed" not in proxy.log(), proxy.log()[-3000:]
    assert not CUT_LINE.search(proxy.log()), proxy.log()[-3000:]
    assert slow.gets[path] == 1, slow.gets


# ---------------------------------------------------------------------------
# The matrix: the copy kept or let go x what its first client does x where
# the copy is kept x how its body is framed.

# Far more than the system's socket buffers hold for the first client (a
# send buffer grows to a few megabytes), so that a fill held to its pace
# would show.
SIZE = 12 * MIB
FIRST_CLIENTS = ["reads slowly", "stops", "leaves"]
KEEPING = ["kept", "let go"]
CASES = [(keeping, first, store, framing) for keeping in KEEPING for first in FIRST_CLIENTS
         for store in sorted(STORES) for framing in ["chunked", "length"]]


@pytest.mark.parametrize("keeping,first_client,store,framing", CASES,
                         ids=["-".join(c).replace(" ", "-") for c in CASES])
def test_followers_go_at_the_origins_pace_whatever_the_first_client_does(
        proxy_factory, origin_factory, workdir, keeping, first_client, store, framing):  # noqa: F811
    """Three followers of a 12 MiB body; the copy is kept (the cache takes
    32M objects), or let go once they follow it: a chunked one outgrows the
    largest object (2M), one with a length is withdrawn by a DELETE. The
    followers end within a few seconds of the origin's sending on, whole,
    before the slow first client had half its body, and before a stopped
    one is let go; the slow one then gets its whole body too."""
    slow = SlowOrigin(origin_factory, size=SIZE, piece=65536, pause=0.002, holds=[MIB])
    max_size = "2M" if keeping == "let go" and framing == "chunked" else "32M"
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir), max_size=max_size),
                          timeout=IO_TIMEOUT, maxdownload="1M")
    path = "/%s/%s-%s-%s" % (framing, keeping, first_client, store)
    path = path.replace(" ", "-")
    url = slow.url(path)
    expected = slow.body(path)

    go = threading.Event()
    first = filling(proxy, url, rate=SLOW_RATE if first_client == "reads slowly" else None,
                    behaviour={"stops": "stops", "leaves": "leaves"}.get(first_client),
                    go=go, reads_on=0, receive_buffer=65536)
    followers = following(proxy, url, 3)
    go.set()
    if keeping == "let go" and framing == "length":
        status, _, body = curl(proxy, url, ["-X", "DELETE"])
        assert (status, body) == ("200", b"posted"), (status, body[:200])
    released = time.monotonic()
    slow.release(path)

    origin_sent_all(slow, path, SIZE)
    problems = whole_problems([("follower %d" % n, f) for n, f in enumerate(followers)],
                              expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    print("the followers took %.1f s" % (max(f.done_at for f in followers) - released))
    # Nobody was let go while they read: none of them waited for a client
    # that took nothing.
    assert LET_GO_LINE not in proxy.log(), proxy.log()[-3000:]
    if keeping == "let go":
        assert "is no longer kept" in proxy.log(), proxy.log()[-3000:]

    if first_client == "reads slowly":
        assert first.received < SIZE // 2, first.received
        first.unpaced.set()
        head, data, whole, ended = first.result()
        assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
    elif first_client == "stops":
        first.let_go.set()
        assert first.result()[3] == "stopped"
    else:
        assert first.result()[3] == "left"
    assert "its origin failed" not in proxy.log(), proxy.log()[-3000:]
    assert slow.gets[path] == 1, slow.gets
