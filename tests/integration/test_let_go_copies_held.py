"""What the clients following a copy that is no longer kept hold, and what
becomes of them when one of them fails: nobody is held to another's pace.
What the followers behind have not taken waits in memory up to the download
buffer, the rest in an unlinked file in the temporary directory; one that
takes nothing is cut after its own I/O time-out, with a line naming it,
while the others get their whole bodies at the origin's pace; a temporary
directory without room lets the one behind go, and says so, and the time
the fill then waits for slow readers is none of its origin's silence. What
every reader took is given back as they go, and a copy's file goes with its
last reader. The scripted origin of the follower tests holds its body at set
points and counts what it sent; clients read on raw connections at paces of
their own."""
import os
import re
import threading

import pytest

from conftest import SANITIZED, WAIT_BOUND, small_file_system, stopped_reader_bound, wait_for
from many_clients import PacedOrigin, body, paced_origin_factory  # noqa: F401
from test_body_readings import rss_mib
from test_cache import cache_section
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
    assert wait_for(lambda: CUT_LINE.search(proxy.log()), stopped_reader_bound(STALL_TIMEOUT)), \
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
    # Its answer is recorded short, as a hit, with the count its line gives:
    # what its system acknowledged, not what its socket was handed (the
    # queue thrown away with the reset held far more).
    assert wait_for(lambda: len(hits(proxy, url)) == 3), native_lines(proxy)
    assert hits(proxy, url) == [int(count)] + [STALL_BODY] * 2, (hits(proxy, url), lines)


def hits(proxy, url):
    """The sizes of the hits recorded for `url`, smallest first."""
    return sorted(int(r["size"]) for r in map(parse_native, native_lines(proxy))
                  if r["cache"] == "TCP_HIT" and r["url"] == url)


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
    assert wait_for(lambda: CUT_LINE.search(proxy.log()), stopped_reader_bound(STALL_TIMEOUT)), \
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
    # Its line and its record give the same count.
    assert wait_for(lambda: len(hits(proxy, url)) == 3), native_lines(proxy)
    assert hits(proxy, url) == [int(count)] + [size] * 2, (hits(proxy, url), lines)
    assert len(data) <= int(count), (lines, len(data))
    let_go = re.findall(r"cache: (\d+) of the followers of %s let go after \d+ bytes: no room to "
                        r"hold what they had not taken, and they took nothing for %d seconds$"
                        % (re.escape(url), STALL_TIMEOUT), proxy.log(), re.M)
    assert sum(int(n) for n in let_go) == (why == "the proxy could not hold what it had not taken"), \
        (let_go, lines)
    assert "its origin failed" not in proxy.log()


# ---------------------------------------------------------------------------
# Slow readers and a temporary directory without room: the fill waits for
# them, longer than the I/O time-out in all.

# Readers at 200 KB/s of a body that takes them some 40 seconds: their
# sockets hold a few megabytes, and with the spill file failed at 2 MB the
# fill waits for them through most of the rest.
PACED_READER_RATE = 200 * 1000
PACED_BODY = 8 * MIB
PACED_TIMEOUT = 10


def test_a_fill_that_waits_for_slow_readers_is_no_silence_of_its_origin(
        proxy_factory, origin_factory, workdir, small_temporary):  # noqa: F811
    """No room for the spill file (a 2 MB temporary directory): the fill of
    an 8 MB copy let go goes at the pace of its filler's client and a
    follower, both reading at 200 KB/s, for far longer than the I/O
    time-out, while another follower, caught up, waits for each new byte.
    The time the proxy chose not to read its origin is none of the origin's
    silence: every reader gets the whole body, no answer is cut, and no
    line says the origin failed."""
    slow, proxy, path, url, expected = held_fill(
        (proxy_factory, origin_factory), workdir, ("paced", "outgrows max_size", "chunked",
                                                   "memory"),
        PACED_BODY, [MIB // 2], "1M", maxdownload="256K", timeout=PACED_TIMEOUT,
        tempdir=small_temporary)
    first = filling(proxy, url, rate=PACED_READER_RATE, receive_buffer=65536)
    followers = [RawReader(proxy, url, rate=PACED_READER_RATE, receive_buffer=65536),
                 RawReader(proxy, url)]
    assert wait_for(lambda: all(f.received > 0 for f in followers)), "a follower got nothing"
    let_go(proxy, slow, path, "outgrows max_size")
    problems = whole_problems([("paced filler", first), ("paced follower", followers[0]),
                               ("follower", followers[1])], expected)
    log = proxy.log()
    assert not problems, "\n".join(problems) + "\n" + log[-3000:]
    assert re.search(r"cache: no room in %s to hold what the followers of %s behind the "
                     r"others have not taken: the fill waits for them from now on$"
                     % (re.escape(small_temporary), re.escape(url)), log, re.M), log[-3000:]
    assert "its origin failed" not in log, log[-3000:]
    assert CUT_LINE.search(log) is None, log[-3000:]
    assert "did not take the relayed data in time" not in log, log[-3000:]
    assert slow.gets[path] == 1, slow.gets


# ---------------------------------------------------------------------------
# What a copy let go gives back.

# A body filled at the origin's pace, PACED_RATE bytes a second, long enough
# for its slowest reader to take much of it meanwhile.
GIVEN_BODY = 32 * MIB
PACED_RATE = 4000000
# The filler's own client, served from the copy it fills once it falls
# behind: half the origin's pace.
FIRST_RATE = 2000000
# What the spill file may hold beyond the bytes its slowest reader has not
# taken: the blocks are given back a mebibyte at a time, from the rung its
# cursor stands on.
GIVEN_SLACK = 2 * MIB


def used_bytes(mount_point):
    """The bytes the file system mounted there holds, unlinked files too."""
    status = os.statvfs(mount_point)
    return (status.f_blocks - status.f_bfree) * status.f_frsize


@pytest.fixture
def roomy_temporary(workdir):
    yield from small_file_system(workdir, "64m")


def test_what_every_reader_took_of_a_copy_let_go_is_given_back(
        proxy_factory, paced_origin_factory, roomy_temporary):  # noqa: F811
    """A 32 MB chunked copy let go at the largest object (8M), filled at
    the origin's pace: two followers read at once, the filler's own client
    at half the origin's pace, so that it is served from the copy and is the
    one behind. The spill file (in a file system of its own, where its
    blocks show) never holds much more than that client has not taken: what
    every reader took is given back as they go, not kept for the copy's
    life. Once the copy is finished and its last reader done, its file is
    gone."""
    origin = paced_origin_factory(PACED_RATE, MIB)
    proxy = proxy_factory(extra_sections=cache_section(), timeout=HELD_ORIGIN_TIMEOUT,
                          tempdir=roomy_temporary)
    path = PacedOrigin.path("chunked", GIVEN_BODY, "given-back")
    url = origin.url(path)
    expected = body("given-back", GIVEN_BODY)
    first = filling(proxy, url, rate=FIRST_RATE, receive_buffer=65536)
    followers = following(proxy, url, 2)
    origin.release()
    # What the filler's client has received before the origin's last byte:
    # its place in the copy was at least that when the last bytes were
    # filled in.
    behind = [0]

    def origin_done():
        done = bool(origin.said("last_byte", path))
        if not done:
            behind[0] = first.received
        return done
    assert wait_for(origin_done, GIVEN_BODY // PACED_RATE + WAIT_BOUND * 2)
    problems = whole_problems([("follower %d" % n, f) for n, f in enumerate(followers)],
                              expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    # The fill is over (the followers ended with it).
    held = used_bytes(roomy_temporary)
    print("the spill file holds %d bytes; the client behind had received %d of %d"
          % (held, behind[0], GIVEN_BODY))
    assert re.search(r"served from the copy after \d+ bytes", proxy.log()), proxy.log()[-3000:]
    assert deleted_files_in(proxy.pid, roomy_temporary), "no spill file"
    assert held <= GIVEN_BODY - behind[0] + GIVEN_SLACK, (held, behind[0])

    first.unpaced.set()
    problems = whole_problems([("filler", first)], expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    assert wait_for(lambda: not deleted_files_in(proxy.pid, roomy_temporary)
                    and used_bytes(roomy_temporary) == 0), \
        (deleted_files_in(proxy.pid, roomy_temporary), used_bytes(roomy_temporary))
    assert CUT_LINE.search(proxy.log()) is None, proxy.log()[-3000:]
    assert [event["number"] for event in origin.said("get", path)] == [1]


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
