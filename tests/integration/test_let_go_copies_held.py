"""What the clients following a copy that is no longer kept hold, and what
becomes of them when one of them fails: nobody is held to another's pace.
What the followers behind have not taken waits in memory up to the download
buffer, the rest in an unlinked file in the temporary directory; one that
takes nothing is cut after its own I/O time-out, with a line naming it,
while the others get their whole bodies at the origin's pace; a temporary
directory without room lets the one behind go, and says so. The scripted
origin of the follower tests holds its body at set points and counts what it
sent; clients read on raw connections at paces of their own."""
import os
import re
import threading

import pytest

from conftest import SANITIZED, WAIT_BOUND, small_file_system, wait_for
from test_body_readings import rss_mib
from test_cache_fillers import RawReader, filling, following
from test_cache_followers import HELD_ORIGIN_TIMEOUT
from test_let_go_copies import CUT_LINE, MIB, held_fill, let_go, whole_problems
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

# ---------------------------------------------------------------------------
# A follower that stops reading.

# The download buffer of these proxies: small, so that what goes to the
# spill file shows against what memory holds.
WINDOW = 256 * 1024
# The I/O time-out: the stopped follower is cut once it took nothing for
# so long, long after the others ended.
STALL_TIMEOUT = 20
# Far more than the window and the socket buffers hold.
STALL_BODY = 32 * MIB
# What the others take beyond the stopped follower before it is cut, at the
# latest: more than the window, the copy and the system's socket buffers
# let them take were the fill held to the stopped one (some 14 MiB, seen).
PAST_THE_STOPPED = 24 * MIB

# (reason, framing, store): a copy of unknown length in memory that grows
# past the largest object, one of declared length on disk withdrawn.
STALL_CASES = [("outgrows max_size", "chunked", "memory"),
               ("withdrawn by DELETE", "length", "disk")]


def deleted_files_in(pid, directory):
    """The files the process holds open in `directory` that have no name
    there any more."""
    held = []
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith(directory + "/") and target.endswith(" (deleted)"):
            held.append(target)
    return held


def one_stops_beside_the_others(proxy, slow, path, url, reason):
    """The filler, two followers and a follower that stops reading at the
    first bytes that come after the copy is let go (for `reason`), which it
    is then: (filler, [followers], the one that stops)."""
    first = filling(proxy, url)
    followers = following(proxy, url, 2)
    stop = threading.Event()
    stopped = RawReader(proxy, url, behaviour="stops", go=stop, reads_on=0, receive_buffer=4096)
    assert wait_for(lambda: stopped.received > 0), "the follower that stops got nothing"
    stop.set()
    let_go(proxy, slow, path, reason)
    return first, followers, stopped


@pytest.mark.parametrize("reason,framing,store", STALL_CASES,
                         ids=["-".join(c) for c in STALL_CASES])
def test_a_follower_that_takes_nothing_holds_nobody_and_is_cut_after_its_own_time_out(
        proxy_factory, origin_factory, workdir, reason, framing, store):  # noqa: F811
    spill_dir = os.path.join(workdir, "temporary")
    os.makedirs(spill_dir)
    slow, proxy, path, url, expected = held_fill(
        (proxy_factory, origin_factory), workdir, ("stalled", reason, framing, store),
        STALL_BODY, [MIB // 2], "1M" if reason == "outgrows max_size" else "64M",
        pace=dict(pause=0.001), maxdownload="256K", timeout=STALL_TIMEOUT, tempdir=spill_dir)
    idle = rss_mib(proxy.pid)

    first, followers, stopped = one_stops_beside_the_others(proxy, slow, path, url, reason)
    assert wait_for(lambda: stopped.ended == "stopped"), stopped.ended

    # The filler and the other followers go on while the stopped one takes
    # nothing: before it is cut they are far past it (held to it, they
    # could take no more than the window and the socket buffers beyond
    # it), however long the host takes to move the bytes. Meanwhile what
    # the stopped one has not taken waits in an unlinked file of the
    # temporary directory, not in memory.
    others = [first] + followers
    spilled = []

    def others_past_the_stopped():
        if deleted_files_in(proxy.pid, spill_dir):
            spilled.append(True)
        return all(f.ended is not None or f.received >= stopped.received + PAST_THE_STOPPED
                   for f in others)
    assert wait_for(lambda: others_past_the_stopped() or CUT_LINE.search(proxy.log()),
                    STALL_TIMEOUT + WAIT_BOUND), proxy.log()[-3000:]
    assert others_past_the_stopped(), ([f.received for f in others], stopped.received,
                                       proxy.log()[-3000:])
    assert spilled, os.listdir("/proc/%d/fd" % proxy.pid)
    assert os.listdir(spill_dir) == []
    # The origin is read to its end, and they get everything.
    problems = whole_problems([("filler", first)] + [("follower %d" % n, f)
                                                     for n, f in enumerate(followers)], expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    assert slow.sent[path] == STALL_BODY, slow.sent
    grown = rss_mib(proxy.pid) - idle
    print("resident memory grew by %d MiB while %d bytes waited for the stopped follower"
          % (grown, STALL_BODY - stopped.received))
    # (A sanitized daemon's memory tells nothing of this.)
    assert SANITIZED or grown < STALL_BODY // MIB // 2, (idle, grown)

    # Cut after its own time-out, and said so; its file goes with it.
    assert wait_for(lambda: CUT_LINE.search(proxy.log()), STALL_TIMEOUT + WAIT_BOUND), \
        proxy.log()[-3000:]
    stopped.let_go.set()
    head, data, whole, _ = stopped.result()
    assert not whole and data == expected[:len(data)], (len(data), whole)
    lines = CUT_LINE.findall(proxy.log())
    assert len(lines) == 1, lines
    address, logged_url, count, why = lines[0]
    assert (address, logged_url) == ("127.0.0.1", url), lines
    assert len(data) <= int(count) < STALL_BODY, (lines, len(data))
    assert why == "took nothing for %d seconds" % STALL_TIMEOUT, why
    assert "its origin failed" not in proxy.log()
    assert wait_for(lambda: not deleted_files_in(proxy.pid, spill_dir))
    assert slow.gets[path] == 1, slow.gets
    # Its answer is recorded short, as a hit.

    def hits():
        return sorted(int(r["size"]) for r in map(parse_native, native_lines(proxy))
                      if r["cache"] == "TCP_HIT" and r["url"] == url)
    assert wait_for(lambda: len(hits()) == 3), native_lines(proxy)
    assert hits()[0] < STALL_BODY and hits()[1:] == [STALL_BODY] * 2, hits()


@pytest.fixture
def small_temporary(workdir):
    yield from small_file_system(workdir, "2m")


def test_a_temporary_directory_without_room_holds_up_only_the_follower_that_takes_nothing(
        proxy_factory, origin_factory, workdir, small_temporary):  # noqa: F811
    """The temporary directory holds 2 MB: the spill file of a stopped
    follower of a 16 MB copy let go fills it. Nothing is lost: the fill goes
    on within memory at the pace of the followers still taking, the filler
    and the other followers are served whole, and the stopped one is cut
    once it took nothing for its time-out, let go by the fill that waited
    for it (counted in the line that says so) or by its own time-out. The
    log says once where there was no room."""
    size = 16 * MIB
    slow, proxy, path, url, expected = held_fill(
        (proxy_factory, origin_factory), workdir, ("full", "outgrows max_size", "chunked",
                                                   "memory"),
        size, [MIB // 2], "1M", pace=dict(pause=0.001), maxdownload="256K",
        timeout=STALL_TIMEOUT, tempdir=small_temporary)
    first, followers, stopped = one_stops_beside_the_others(proxy, slow, path, url,
                                                            "outgrows max_size")

    problems = whole_problems([("filler", first)] +
                              [("follower %d" % n, f) for n, f in enumerate(followers)], expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    said = re.findall(r"\[system: pwrite:28:No space left on device\], in window_settle, cache: "
                      r"no room in %s to hold what the followers of %s behind the others have "
                      r"not taken: the fill waits for them from now on$"
                      % (re.escape(small_temporary), re.escape(url)), proxy.log(), re.M)
    assert len(said) == 1, proxy.log()[-3000:]
    assert wait_for(lambda: CUT_LINE.search(proxy.log()), STALL_TIMEOUT + WAIT_BOUND), \
        proxy.log()[-3000:]
    stopped.let_go.set()
    head, data, whole, _ = stopped.result()
    assert not whole and data == expected[:len(data)], (len(data), whole)
    lines = CUT_LINE.findall(proxy.log())
    assert len(lines) == 1, lines
    address, logged_url, count, why = lines[0]
    assert (address, logged_url) == ("127.0.0.1", url), lines
    assert why in ("the proxy could not hold what it had not taken",
                   "took nothing for %d seconds" % STALL_TIMEOUT), why
    let_go = re.findall(r"cache: (\d+) of the followers of %s let go after \d+ bytes: no room to "
                        r"hold what they had not taken, and they took nothing for %d seconds$"
                        % (re.escape(url), STALL_TIMEOUT), proxy.log(), re.M)
    assert sum(int(n) for n in let_go) == (why == "the proxy could not hold what it had not taken"), \
        (let_go, lines)
    assert "its origin failed" not in proxy.log()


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
