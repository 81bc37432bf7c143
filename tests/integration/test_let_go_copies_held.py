"""What the clients following a copy that is no longer kept hold, and what
becomes of them when one of them fails: the origin is read no further ahead
of the slowest of them than the download buffer; one that takes nothing is
let go after the I/O time-out, with a line naming it, and the others then
get their whole bodies; slow readers get everything. The scripted origin of
the follower tests holds its body at set points and counts what it sent;
clients read on raw connections at paces of their own."""
import re
import threading
import time

import pytest

from conftest import WAIT_BOUND, wait_for
from test_cache_fillers import RawReader, filling, following
from test_cache_followers import HELD_ORIGIN_TIMEOUT
from test_let_go_copies import CUT_LINE, MIB, held_fill, let_go, whole_problems
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

# ---------------------------------------------------------------------------
# A follower that stops reading.

# The download buffer of these proxies: small, so that what the origin is
# read ahead shows against the socket buffers.
WINDOW = 256 * 1024


def largest_send_buffer():
    """The most a TCP send buffer grows to on this system."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


# The room the system's socket buffers give besides: the proxy's send
# buffer to the stopped follower, which grows to its largest, and a few
# megabytes for the follower's receive buffer, the origin's send buffer and
# the proxy's receive buffer from it (which grows while the proxy reads
# fast).
SOCKET_ROOM = largest_send_buffer() + 4 * MIB
# The I/O time-out: the stopped follower is let go once it took nothing
# for so long; long enough to see the others held meanwhile on a busy host.
STALL_TIMEOUT = 20
# Far more than the window and the socket buffers hold.
STALL_BODY = 32 * MIB

# (reason, framing, store): a copy of unknown length in memory that grows
# past the largest object, one of declared length on disk withdrawn.
STALL_CASES = [("outgrows max_size", "chunked", "memory"),
               ("withdrawn by DELETE", "length", "disk")]


def steady(*counters, still=2.0):
    """A predicate for wait_for: true once none of `counters` (functions)
    changed for `still` seconds."""
    history = []

    def check():
        now = time.monotonic()
        values = tuple(counter() for counter in counters)
        history.append((now, values))
        earlier = [v for t, v in history if now - t >= still]
        return bool(earlier) and all(v == values for t, v in history if now - t <= still) \
            and earlier[-1] == values
    return check


@pytest.mark.parametrize("reason,framing,store", STALL_CASES,
                         ids=["-".join(c) for c in STALL_CASES])
def test_a_follower_that_takes_nothing_holds_the_origin_to_the_window_then_is_let_go(
        proxy_factory, origin_factory, workdir, reason, framing, store):  # noqa: F811
    slow, proxy, path, url, expected = held_fill(
        (proxy_factory, origin_factory), workdir, ("stalled", reason, framing, store),
        STALL_BODY, [MIB // 2], "1M" if reason == "outgrows max_size" else "64M",
        pace=dict(pause=0.001, send_buffer=65536), maxdownload="256K", timeout=STALL_TIMEOUT)

    first = filling(proxy, url)
    followers = following(proxy, url, 2)
    stop = threading.Event()
    stopped = RawReader(proxy, url, behaviour="stops", go=stop, reads_on=0, receive_buffer=4096)
    assert wait_for(lambda: stopped.received > 0), "the follower that stops got nothing"
    # It stops reading at the first bytes that come after the copy is let go.
    stop.set()
    let_go(proxy, slow, path, reason)
    assert wait_for(lambda: stopped.ended == "stopped"), stopped.ended

    # The origin is held once the window ahead of the stopped follower is
    # full; the filler and the other follower with it.
    assert wait_for(steady(lambda: slow.sent.get(path, 0), lambda: first.received),
                    STALL_TIMEOUT), proxy.log()[-3000:]
    ahead = slow.sent[path] - stopped.received
    print("the origin was read %d bytes ahead of the follower that stopped" % ahead)
    assert ahead <= WINDOW + SOCKET_ROOM, (ahead, slow.sent[path], stopped.received)
    held = [reader.received for reader in [first] + followers]
    assert max(held) < STALL_BODY // 2, held
    assert CUT_LINE.search(proxy.log()) is None, proxy.log()[-3000:]

    # Let go after the time-out, and said so; then the others go on.
    assert wait_for(lambda: CUT_LINE.search(proxy.log()), STALL_TIMEOUT + WAIT_BOUND), \
        proxy.log()[-3000:]
    lines = CUT_LINE.findall(proxy.log())
    assert len(lines) == 1, lines
    address, logged_url, count, why = lines[0]
    assert (address, logged_url) == ("127.0.0.1", url), lines
    assert stopped.received <= int(count) < STALL_BODY, (lines, stopped.received)
    took = re.match(r"took nothing for (\d+) seconds$", why)
    assert took and STALL_TIMEOUT <= int(took.group(1)) <= STALL_TIMEOUT + WAIT_BOUND, why

    problems = whole_problems([("filler", first)] + [("follower %d" % n, f)
                                                     for n, f in enumerate(followers)], expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    stopped.let_go.set()
    head, data, whole, _ = stopped.result()
    assert not whole and data == expected[:len(data)], (len(data), whole)
    assert slow.gets[path] == 1, slow.gets
    # Its answer is recorded short, as a hit.
    assert wait_for(lambda: len(native_lines(proxy)) >= 4), native_lines(proxy)
    hits = sorted(int(r["size"]) for r in map(parse_native, native_lines(proxy))
                  if r["cache"] == "TCP_HIT" and r["url"] == url)
    assert len(hits) == 3 and hits[0] < STALL_BODY and hits[1:] == [STALL_BODY] * 2, hits


# ---------------------------------------------------------------------------
# Slow readers.

SLOW_RATE = 256 * 1024
SLOW_CASES = [("outgrows max_size", "chunked", "memory"),
              ("withdrawn by DELETE", "length", "disk")]


@pytest.mark.parametrize("reason,framing,store", SLOW_CASES,
                         ids=["-".join(c) for c in SLOW_CASES])
def test_slow_readers_of_a_copy_let_go_get_everything(proxy_factory, origin_factory, workdir,
                                                      reason, framing, store):  # noqa: F811
    """A filler and a follower reading at 256 KB/s, and a follower that
    reads at once, of a 3 MB body whose copy is let go early: all three get
    it whole."""
    slow, proxy, path, url, expected = held_fill(
        (proxy_factory, origin_factory), workdir, ("slow", reason, framing, store), 3 * MIB,
        [MIB // 2], "1M" if reason == "outgrows max_size" else "8M", maxdownload="1M",
        timeout=HELD_ORIGIN_TIMEOUT)

    first = filling(proxy, url, rate=SLOW_RATE, receive_buffer=65536)
    followers = [RawReader(proxy, url, rate=SLOW_RATE, receive_buffer=65536),
                 RawReader(proxy, url)]
    assert wait_for(lambda: all(f.received > 0 for f in followers)), "a follower got nothing"
    let_go(proxy, slow, path, reason)
    problems = whole_problems([("slow filler", first), ("slow follower", followers[0]),
                               ("follower", followers[1])], expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    assert CUT_LINE.search(proxy.log()) is None, proxy.log()[-3000:]
    assert slow.gets[path] == 1, slow.gets
