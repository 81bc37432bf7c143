"""Clients following a copy the cache is filling, when the copy stops being
kept while they follow it: it grows past the largest object, its disk store
fills, a DELETE or POST withdraws it, or a reload replaces it. The copy is
found by no new request, but every client that already followed it gets the
whole body, as its filler does; a request that comes once the copy is let go
goes to the origin. A scripted origin holds the body at set points, so that
the followers surely follow before the copy is let go; every body is checked
against the origin's by sha256."""
import os
import re
import subprocess

import pytest

from conftest import CONFIG, WAIT_BOUND, small_file_system, wait_for
from test_cache_fillers import RawReader, filling, following, roomy
from test_cache_followers import HELD_ORIGIN_TIMEOUT, STORES, SlowOrigin, sha
from test_cache_stores import STORE_CACHE
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

MIB = 1 << 20

# What the proxy logs for a client whose answer from a copy it could not
# finish.
CUT_LINE = re.compile(r"cache: \[IP: ?(\S+)\] answer from a copy of (\S+) cut after (\d+) "
                      r"bytes: (.*)$", re.M)

FOLLOWERS = 3


def whole_problems(readers, expected):
    """A line for each (name, RawReader) that did not get `expected` whole,
    ended as its framing ends a whole body."""
    problems = []
    for name, reader in readers:
        head, data, whole, ended = reader.result()
        if sha(data) != sha(expected) or not whole:
            problems.append("%s: %d of %d bytes, ended whole: %s (%s), %r"
                            % (name, len(data), len(expected), whole, ended, head[:200]))
    return problems


def assert_all_whole(proxy, first, followers, expected):
    """The filler and its followers got `expected` whole, the followers
    from the copy, and nobody's answer from a copy was cut."""
    problems = whole_problems([("filler", first)] + [("follower %d" % n, f)
                                                     for n, f in enumerate(followers)], expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    for follower in followers:
        assert (follower.header("x-cache") or "").startswith("HIT"), follower.head
    assert not CUT_LINE.search(proxy.log()), proxy.log()[-3000:]


def test_followers_of_a_chunked_copy_past_the_largest_object_get_it_whole(
        daemon_factory, origin_factory, workdir):  # noqa: F811
    """With the shipped configuration (largest object 8M), a 12 MB chunked
    answer: its copy is let go at 8M while three clients follow it. The
    filler and the followers get all 12,000,000 bytes, and the access log
    records them as for any filler and followers: the filler a miss, the
    followers hits, each with the whole body's size."""
    size = 12000000
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.005, holds=[size // 2])
    proxy = daemon_factory(config=CONFIG).start()
    path = "/chunked/twelve-megabytes"
    url = slow.url(path)
    expected = slow.body(path)

    first = filling(proxy, url)
    followers = following(proxy, url, FOLLOWERS)
    slow.release(path)

    assert_all_whole(proxy, first, followers, expected)
    assert (first.header("x-cache") or "").startswith("MISS"), first.head
    assert slow.gets[path] == 1, slow.gets

    def records():
        return [parse_native(line) for line in native_lines(proxy)]
    assert wait_for(lambda: len(records()) == 1 + FOLLOWERS), native_lines(proxy)
    codes = sorted((r["cache"], r["status"], r["size"]) for r in records())
    assert codes == sorted([("TCP_MISS", "200", str(size))]
                           + [("TCP_HIT", "200", str(size))] * FOLLOWERS), codes
    # Let go: the next request goes to the origin.
    later = RawReader(proxy, url)
    assert sha(later.result()[1]) == sha(expected)
    assert (later.header("x-cache") or "").startswith("MISS"), later.head
    assert slow.gets[path] == 2, slow.gets


# Held fills of the tests of what followers of a copy let go hold.

def held_fill(factories, workdir, case, size, holds, max_size, pace=None, **proxy_settings):
    """The slow origin (a body of `size` held at `holds`; `pace`: its
    settings other than the defaults) and a proxy (`proxy_settings`) whose
    cache, in the case's store, keeps objects up to max_size. `factories`:
    the proxy's and the origin's; `case`: (name, reason, framing, store).
    (origin, proxy, path, URL, the body)."""
    proxy_factory, origin_factory = factories
    name, reason, framing, store = case
    slow = SlowOrigin(origin_factory, size=size, holds=holds,
                      **dict(dict(piece=65536, pause=0.005), **(pace or {})))
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir), max_size=max_size),
                          **proxy_settings)
    path = "/%s/%s-%s" % (framing, name, reason.replace(" ", "-"))
    return slow, proxy, path, slow.url(path), slow.body(path)


def let_go(proxy, slow, path, reason):
    """Lets the copy of path go, the origin holding its body at its first
    hold: a DELETE withdraws it, or the origin sends on and it grows past
    the largest object."""
    if reason == "withdrawn by DELETE":
        status, _, body = curl(proxy, slow.url(path), ["-X", "DELETE"])
        assert (status, body) == ("200", b"posted"), (status, body[:200])
    slow.release(path)


# ---------------------------------------------------------------------------
# The matrix: why the copy stops being kept x where it is kept x how its
# body is framed.

# The largest object of the caches where a copy grows past it: small, so
# that the bodies past it are quick to send.
SMALL_MAX_SIZE = 2 * MIB
# The file system of a disk store that fills during the fill.
SMALL_DISK = "2m"


def small_store(mount_point):
    return STORE_CACHE % dict(memory="16M", threshold=1000, interval=30,
                              directory=os.path.join(mount_point, "store"), limit="100M",
                              free_extra="0", md5="false")


def curl(proxy, url, options):
    """(status, X-Cache, body) of one curl request through the proxy."""
    done = subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT_BOUND * 2)), "-D", "-",
                           "-x", "http://127.0.0.1:%d" % proxy.port] + options + [url],
                          capture_output=True, timeout=WAIT_BOUND * 3)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    fields = head.decode("latin-1").split("\r\n")
    x_cache = [f.split(":", 1)[1].strip() for f in fields if f.lower().startswith("x-cache:")]
    return (fields[0].split(" ")[1] if fields[0].count(" ") else fields[0],
            x_cache[0] if x_cache else "", body)


# How a reason stops the copy being kept, once the followers follow it:
# - "grows": the origin sends on past the point where it stops being kept
#   (`past`), and holds the body again further on, until the test lets it
#   end;
# - "request": a request through the proxy (curl `options`) withdraws or
#   replaces it while the origin holds the body. A body of unknown length
#   then grows past the largest object too: a copy let go is no longer
#   held to it.
REASONS = {
    "outgrows max_size": dict(how="grows", past=SMALL_MAX_SIZE, size=4 * MIB,
                              holds=[MIB, 3 * MIB]),
    "its store fills": dict(how="grows", past=2 * MIB, size=4 * MIB,
                            holds=[MIB // 2, 3 * MIB]),
    "withdrawn by DELETE": dict(how="request", options=["-X", "DELETE"], size=3 * MIB,
                                holds=[MIB]),
    "withdrawn by POST": dict(how="request", options=["--data-binary", "change"],
                              size=3 * MIB, holds=[MIB]),
    "replaced by a reload": dict(how="request", options=["-H", "Cache-Control: no-cache"],
                                 size=3 * MIB, holds=[MIB]),
}


def largest_object(reason, framing):
    """The cache's max_size for a case: small where the body is to grow past
    it, else room for the body."""
    if reason == "its store fills" or (framing == "length" and reason != "outgrows max_size"):
        return "8M"
    return "2M"


FRAMINGS = ["chunked", "length", "close"]
STORE_KINDS = ["memory", "disk"]

# Where the copy can stop being kept while followed. Left out, as they
# cannot happen:
# - a copy kept in memory only has no store to fill;
# Tested for what happens instead (no copy is made: every client is
# answered by the origin, whole):
# - a Content-Length past the largest object is never stored, so it cannot
#   grow past it;
# - a copy of declared length has its whole length reserved in its store
#   when it is made, so its store refuses it then or never.
NO_COPY = {("outgrows max_size", "length"), ("its store fills", "length")}
CASES = [(reason, store, framing) for reason in REASONS for store in STORE_KINDS
         for framing in FRAMINGS
         if not (reason == "its store fills" and store == "memory")]


@pytest.mark.parametrize("reason,store,framing", CASES,
                         ids=["%s-%s-%s" % c for c in CASES])
def test_followers_of_a_copy_that_stops_being_kept_get_it_whole(
        proxy_factory, origin_factory, workdir, request, reason, store, framing):  # noqa: F811
    how = REASONS[reason]
    slow = SlowOrigin(origin_factory, size=how["size"], piece=65536, pause=0.005,
                      holds=how["holds"], versions=True)
    if reason == "its store fills":
        mount_point = request.getfixturevalue("small_disk")
        sections = small_store(mount_point)
    else:
        sections = STORES[store](workdir)
    proxy = proxy_factory(extra_sections=roomy(sections, max_size=largest_object(reason, framing)),
                          maxdownload="1M", timeout=HELD_ORIGIN_TIMEOUT)
    path = "/%s/%s" % (framing, reason.replace(" ", "-"))
    url = slow.url(path)
    versions = {sha(slow.body(path, n)): n for n in range(1, 4 + FOLLOWERS)}
    expected = slow.body(path)

    first = filling(proxy, url)
    followers = following(proxy, url, FOLLOWERS)
    if (reason, framing) in NO_COPY:
        # No copy to follow: the others had answers of the origin's own,
        # whole, while it still holds the first.
        for number, follower in enumerate(followers):
            head, data, whole, ended = follower.result()
            assert whole and versions.get(sha(data), 1) > 1, \
                (number, len(data), whole, ended, head)
        for _ in slow.holds:
            slow.release(path)
        head, data, whole, ended = first.result()
        assert whole and sha(data) == sha(expected), (len(data), whole, ended)
        return

    # The copy stops being kept while the clients follow it.
    if how["how"] == "grows":
        slow.release(path)
        assert wait_for(lambda: first.received > how["past"] + 65536), \
            (first.received, proxy.log()[-3000:])
    else:
        status, x_cache, body = curl(proxy, url, how["options"])
        assert status == "200", (status, body[:200])
        if reason == "replaced by a reload":
            assert x_cache.startswith("MISS") and sha(body) == sha(slow.body(path, 2)), \
                (x_cache, len(body))
        else:
            assert body == b"posted", body[:200]
    # A request now finds it no more.
    gets = slow.gets[path]
    later = RawReader(proxy, url)
    head, data, whole, ended = later.result()
    assert whole and sha(data) in versions and versions[sha(data)] > 1, \
        (len(data), whole, ended, head)
    if reason != "replaced by a reload":
        # (after a reload, the copy of its answer may serve it)
        assert slow.gets[path] == gets + 1, (gets, slow.gets)
        assert (later.header("x-cache") or "").startswith("MISS"), later.head

    for _ in slow.holds:
        slow.release(path)
    assert_all_whole(proxy, first, followers, expected)


@pytest.fixture
def small_disk(workdir):
    yield from small_file_system(workdir, SMALL_DISK)
