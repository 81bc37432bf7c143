"""A disk store whose disk fills while many answers are stored into it (a
tmpfs of the test's own, filled but for a little room by a filler file):
every client gets its whole body; the error log says once that the store
cannot be written, with its directory and the system's error, instead of a
line per request and per step; once the filler is deleted, one line says the
store can be written again with how many copies it did not keep, and new
answers are stored on disk again; after a restart the journal names only
copies that are served whole."""
import hashlib
import http.client
import os
import re
import threading
import time

import pytest

from conftest import WAIT_BOUND, small_file_system, wait_for
from test_cache_fillers import RawReader
from test_cache_followers import sha
from test_cache_stores import (STORE_CACHE, body_of, disk_full_lines, file_of, finished,
                               journal_states, key_of)
from test_logs_on_a_full_disk import fill
from test_request_road import origin_factory  # noqa: F401

SIZE = 6 * 2**20
# Room left on the disk: one 6 MiB copy fits, a second does not, and what a
# failed copy leaves is less than the room the store looks for before it is
# written again (10 MB on this disk), so only the filler's going brings it.
ROOM = 9 * 2**20
SMALL = 200000
PARALLEL = 20
# Seconds a store that cannot be written waits between two looks for room.
ROOM_PROBE_GAP = 5


@pytest.fixture
def disk(workdir):
    """A 100 MiB file system of its own, or a skip where none can be mounted."""
    yield from small_file_system(workdir, "100m")


class FillingOrigin:
    """Answers GET with the path's body (test_cache_stores.body_of), of
    SIZE bytes under /chunked/ and /length/, SMALL bytes under /small/,
    chunked under /chunked/ and with a Content-Length otherwise; cacheable.
    The first `held` requests wait until all of them have come (or a bound),
    so that their copies are filled side by side."""

    def __init__(self, origin_factory, held):
        self.lock = threading.Lock()
        self.arrived = 0
        self.held = held
        self.all_in = threading.Event()
        self.gets = []
        self.origin = origin_factory(self.script)
        self.port = self.origin.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def script(self, request, client):
        target = request.split(b" ")[1].decode()
        path = "/" + target.split("/", 3)[3] if not target.startswith("/") else target
        with self.lock:
            self.gets.append(path)
            self.arrived += 1
            waits = self.arrived <= self.held
            if self.arrived >= self.held:
                self.all_in.set()
        if waits:
            self.all_in.wait(WAIT_BOUND)
        body = body_of(path, SMALL if path.startswith("/small/") else SIZE)
        chunked = path.startswith("/chunked/")
        framing = (b"Transfer-Encoding: chunked\r\n" if chunked
                   else b"Content-Length: %d\r\n" % len(body))
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                       b"Content-Type: application/octet-stream\r\n" + framing + b"\r\n")
        piece = 262144
        for at in range(0, len(body), piece):
            data = body[at:at + piece]
            client.sendall(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
        if chunked:
            client.sendall(b"0\r\n\r\n")
        return None


def get(proxy, url):
    """(status, X-Cache, sha256 of the body, its length) of one GET through
    the proxy by Python's HTTP client; a body that ends short raises."""
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=WAIT_BOUND)
    try:
        connection.request("GET", url)
        answer = connection.getresponse()
        digest = hashlib.sha256()
        length = 0
        while True:
            data = answer.read(65536)
            if not data:
                break
            digest.update(data)
            length += len(data)
        return answer.status, answer.getheader("X-Cache", ""), digest.hexdigest(), length
    finally:
        connection.close()


def whole(outcome, path, size):
    expected = hashlib.sha256(body_of(path, size)).hexdigest()
    return outcome[0] == 200 and outcome[2:] == (expected, size)


def lines_with(proxy, text):
    return [line for line in proxy.log().split("\n") if text in line]


def test_a_full_disk_is_said_once_and_its_store_written_again_once_room_returns(
        proxy_factory, origin_factory, disk):
    origin = FillingOrigin(origin_factory, held=PARALLEL)
    store = os.path.join(disk, "store")
    cache = STORE_CACHE % dict(memory="256M", threshold=1000, interval=300, directory=store,
                               limit="1G", free_extra="0", md5="false")
    # The first answers wait at the origin until the last request is in:
    # on a busy host that takes seconds, which must not time them out.
    proxy = proxy_factory(extra_sections=cache, maxdownload="8M", timeout=int(WAIT_BOUND))
    filler = fill(disk, ROOM)

    # Twenty answers of 6 MiB at once, half chunked: the disk takes one.
    paths = ["/%s/first-%d" % ("chunked" if n % 2 else "length", n) for n in range(PARALLEL)]
    outcomes = {}

    def client(path):
        try:
            outcomes[path] = get(proxy, origin.url(path))
        except (OSError, http.client.HTTPException) as failure:
            outcomes[path] = repr(failure)

    threads = [threading.Thread(target=client, args=(path,)) for path in paths]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT_BOUND * 4)
    for path in paths:
        assert whole(outcomes.get(path), path, SIZE), (path, outcomes.get(path))

    assert len(disk_full_lines(proxy.log(), store)) == 1, proxy.log()[-3000:]
    refused_at = time.monotonic()

    # More answers while the disk stays full, and hits past the pace at
    # which the store looks for room (and finds none).
    small = ["/small/more-%d" % n for n in range(12)]
    for path in small:
        assert whole(get(proxy, origin.url(path)), path, SMALL), path
    while time.monotonic() < refused_at + 2 * ROOM_PROBE_GAP + 1:
        outcome = get(proxy, origin.url(small[0]))
        assert whole(outcome, small[0], SMALL) and outcome[1].startswith("HIT"), outcome
        time.sleep(0.1)
    log = proxy.log()
    assert len(lines_with(proxy, "cannot be written")) == 1, log[-3000:]
    assert log.count("No space left") <= 4, log[-3000:]
    # No line per request, per step or per journal line.
    assert "failed to reserve" not in log and "journal_add], failed to write" not in log
    assert "can be written again" not in log

    # What the store kept settles (the files of failed copies are deleted).
    def kept_files():
        names = [os.path.join(store, sub, name) for sub in os.listdir(store)
                 if len(sub) == 2 for name in os.listdir(os.path.join(store, sub))]
        sizes = [os.path.getsize(name) for name in names]
        return names if all(size > SIZE for size in sizes) else None

    assert wait_for(lambda: kept_files() is not None)
    kept = len(kept_files())
    assert kept <= 1

    # Room returns: a request after the next look finds it; one line says
    # so, with the copies the store did not keep.
    os.unlink(filler)
    resumed = re.compile(r"cache: disk store %s can be written again, (\d+) copies not kept "
                         r"there meanwhile$" % re.escape(store), re.M)

    def resumed_yet():
        assert whole(get(proxy, origin.url(small[0])), small[0], SMALL)
        return resumed.search(proxy.log())

    assert wait_for(resumed_yet, WAIT_BOUND), proxy.log()[-3000:]
    assert len(resumed.findall(proxy.log())) == 1
    assert int(resumed.search(proxy.log()).group(1)) == PARALLEL - kept + len(small)
    # Its journal, which missed what happened meanwhile, is written whole:
    # once the new one is in place (the rewrite's log line comes before the
    # swap), it names exactly the copies whose files were kept.
    stored = {key_of(origin, path) for path in paths
              if os.path.exists(file_of(store, key_of(origin, path)))}

    def journal_names():
        return {key for key, flags in journal_states(store).items() if finished(flags)}

    assert wait_for(lambda: journal_names() == stored), (journal_names(), stored)

    # New answers go to the disk again.
    after = "/length/after"
    assert whole(get(proxy, origin.url(after)), after, SIZE)
    assert wait_for(lambda: finished(journal_states(store).get(key_of(origin, after))))
    outcome = get(proxy, origin.url(after))
    assert whole(outcome, after, SIZE) and outcome[1].startswith("HIT"), outcome
    assert os.path.getsize(file_of(store, key_of(origin, after))) > SIZE
    log = proxy.log()
    assert len(lines_with(proxy, "cannot be written")) == 1 and log.count("No space left") <= 4

    # After a restart, every copy the journal names is served whole from the
    # store, and none it does not name is served.
    proxy.stop()
    states = journal_states(store)
    again = proxy_factory(extra_sections=cache, maxdownload="8M", timeout=int(WAIT_BOUND))
    asked = len(origin.gets)
    named = [path for path in paths + small + [after]
             if finished(states.get(key_of(origin, path)))]
    assert after in named
    for path in named:
        outcome = get(again, origin.url(path))
        assert whole(outcome, path, SMALL if path.startswith("/small/") else SIZE), path
        assert outcome[1].startswith("HIT"), (path, outcome)
    assert len(origin.gets) == asked
    lost = [path for path in paths if path not in named][:3] + small[:3]
    for path in lost:
        outcome = get(again, origin.url(path))
        assert whole(outcome, path, SMALL if path.startswith("/small/") else SIZE), path
        assert outcome[1].startswith("MISS"), (path, outcome)
    assert len(origin.gets) == asked + len(lost)


class HalfwayOrigin:
    """Answers GET with the path's body (SIZE bytes, chunked), sending its
    first FIRST bytes at once and the rest once `release` is set, so that
    followers join every copy before the disk fills."""
    FIRST = 65536

    def __init__(self, origin_factory):
        self.release = threading.Event()
        self.origin = origin_factory(self.script)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def script(self, request, client):
        target = request.split(b" ")[1].decode()
        path = target if target.startswith("/") else "/" + target.split("/", 3)[3]
        body = body_of(path, SIZE)
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                       b"Content-Type: application/octet-stream\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n")
        client.sendall(b"%x\r\n%s\r\n" % (self.FIRST, body[:self.FIRST]))
        self.release.wait(WAIT_BOUND * 2)
        piece = 262144
        for at in range(self.FIRST, len(body), piece):
            data = body[at:at + piece]
            client.sendall(b"%x\r\n%s\r\n" % (len(data), data))
        client.sendall(b"0\r\n\r\n")
        return None


def test_followers_of_copies_whose_disk_fills_get_their_whole_bodies(
        proxy_factory, origin_factory, disk):
    """Twenty chunked answers of 6 MiB filled into a store whose disk fills
    while each has a follower: the copies that cannot be written are no
    longer kept, and every filler and every follower still gets its whole
    body; the full disk is said once."""
    origin = HalfwayOrigin(origin_factory)
    store = os.path.join(disk, "store")
    cache = STORE_CACHE % dict(memory="256M", threshold=1000, interval=300, directory=store,
                               limit="1G", free_extra="0", md5="false")
    proxy = proxy_factory(extra_sections=cache, maxdownload="8M", timeout=int(WAIT_BOUND))
    fill(disk, ROOM)
    paths = ["/chunked/followed-%d" % n for n in range(PARALLEL)]
    fillers = [RawReader(proxy, origin.url(path)) for path in paths]
    assert wait_for(lambda: all(reader.received > 0 for reader in fillers)), \
        [reader.received for reader in fillers]
    followers = [RawReader(proxy, origin.url(path)) for path in paths]
    assert wait_for(lambda: all(reader.received > 0 for reader in followers)), \
        [reader.received for reader in followers]
    origin.release.set()
    problems = []
    for who, readers in (("filler", fillers), ("follower", followers)):
        for path, reader in zip(paths, readers):
            head, data, ended_whole, ended = reader.result()
            if sha(data) != sha(body_of(path, SIZE)) or not ended_whole:
                problems.append("%s of %s: %d bytes, whole: %s (%s)"
                                % (who, path, len(data), ended_whole, ended))
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    # The followers followed the copies (none went to the origin itself).
    hits = [line for line in proxy.log().split("\n") if "cache: hit: " in line]
    assert len(hits) >= PARALLEL, len(hits)
    log = proxy.log()
    assert len(disk_full_lines(log, store)) == 1, log[-3000:]
    assert log.count("No space left") <= 4, log[-3000:]
    assert "is no longer kept (its store is full)" in log, log[-3000:]
