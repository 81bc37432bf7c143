"""The memory cache held to its size at every moment: the copies kept and
the copies being filled together stay within memory_size, however many
downloads run at once, by dropping the least recently used kept copies as
soon as a copy needs room; where the copies being filled take it all, an
answer is relayed without a copy, and the proxy says so once. Seen from
outside: the daemon's resident memory during and after a burst of parallel
downloads from nginx, the cache's own count on the web interface's cache
page, the bodies the clients get and which objects are still cached."""
import hashlib
import os
import re
import socket
import threading
import time

import pytest

from conftest import CONFIG, SANITIZED, WAIT_BOUND, free_port, read_to_close, wait_for
from nginx_origin import running_nginx
from test_body_readings import rss_mib
from test_cache import cache_section
from test_cache_fillers import RawReader, roomy
from test_cache_stores import STORE_CACHE, store_dir  # noqa: F401 (fixture)
from test_request_road import origin_factory  # noqa: F401 (fixture)

MIB = 1 << 20

FULL_LINE = re.compile(r"cache: memory cache full: copies being filled hold (\d+) of its (\d+) "
                       r"bytes; answers are relayed without a copy until room returns$", re.M)
ROOM_LINE = re.compile(r"cache: memory cache has room again; (\d+) answers were relayed "
                       r"without a copy meanwhile$", re.M)
# The web interface's cache page: the memory cache's entries and bytes.
COUNT = re.compile(r"Memory cache</td><td>(\d+) entries / (\d+) bytes")


def full_and_room_pairs(log):
    """Each "memory cache full" line with the "room again" line that answers
    it (the next one, before the next "full"; None while none came), in the
    order said. A "room again" line that answers no "full" fails."""
    said = sorted(list(FULL_LINE.finditer(log)) + list(ROOM_LINE.finditer(log)),
                  key=lambda line: line.start())
    pairs = []
    for line in said:
        if line.re is FULL_LINE:
            assert not pairs or pairs[-1][1] is not None, ("full twice without room", log[-3000:])
            pairs.append((line, None))
        else:
            assert pairs and pairs[-1][1] is None, ("room without full", log[-3000:])
            pairs[-1] = (pairs[-1][0], line)
    return pairs


def said_full_without_room(log):
    pairs = full_and_room_pairs(log)
    return bool(pairs) and pairs[-1][1] is None


def cache_count(proxy):
    """(entries, bytes) of the memory cache as its cache page says them."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND) as s:
        s.sendall(b"GET http://kestrivan/cache HTTP/1.1\r\nHost: kestrivan\r\n"
                  b"Referer: http://kestrivan/\r\nConnection: close\r\n\r\n")
        page = read_to_close(s)
    found = COUNT.search(page.decode("latin-1"))
    assert found, page[:300]
    return int(found.group(1)), int(found.group(2))


class Watch:
    """Samples, in threads of its own until stop(), the daemon's resident
    memory every 100 ms and the cache's own count as often as its page
    answers: their peaks. A test also samples at the moments it knows the
    cache is at its fullest (sample()), and stop() takes a last sample: a
    step that ends between two samples of the threads is still seen."""

    def __init__(self, proxy):
        self.proxy, self.done, self.lock = proxy, threading.Event(), threading.Lock()
        self.peak_rss, self.peak_bytes, self.samples = rss_mib(proxy.pid), 0, 0
        self.threads = [threading.Thread(target=self.rss), threading.Thread(target=self.count)]
        for thread in self.threads:
            thread.start()

    def sample_rss(self):
        rss = rss_mib(self.proxy.pid)
        with self.lock:
            self.peak_rss = max(self.peak_rss, rss)

    def sample_count(self):
        count = cache_count(self.proxy)[1]
        with self.lock:
            self.peak_bytes = max(self.peak_bytes, count)
            self.samples += 1

    def sample(self):
        self.sample_rss()
        self.sample_count()

    def rss(self):
        while not self.done.is_set():
            self.sample_rss()
            self.done.wait(0.1)

    def count(self):
        while not self.done.is_set():
            self.sample_count()
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        for thread in self.threads:
            thread.join(WAIT_BOUND)
        self.sample()


class Dechunked:
    """Takes the bytes of a chunked body as they come and hands its data on
    to `sink`."""

    def __init__(self, sink):
        self.sink, self.pending, self.left, self.line_end, self.ended = sink, b"", 0, False, False

    def feed(self, data):
        self.pending += data
        while not self.ended:
            if self.left > 0:
                take = self.pending[:self.left]
                self.sink(take)
                self.left -= len(take)
                self.pending = self.pending[len(take):]
                if self.left > 0:
                    return
                self.line_end = True
            elif self.line_end:
                if len(self.pending) < 2:
                    return
                self.pending, self.line_end = self.pending[2:], False
            else:
                line, found, rest = self.pending.partition(b"\r\n")
                if not found:
                    return
                self.left, self.pending = int(line.split(b";")[0], 16), rest
                self.ended = self.left == 0


def download(proxy, url, headers=b"", meet=None, meet_after=0):
    """(status, X-Cache, sha256 of the body, body length) of one GET, the
    body read to the connection's close (an unknown length comes chunked:
    its chunks are joined). With `meet` (a Barrier), it waits there once
    `meet_after` body bytes came, so that all its parties are under way at
    once."""
    digest, length = hashlib.sha256(), [0]

    def sink(data):
        digest.update(data)
        length[0] += len(data)
        if meet is not None and length[0] >= meet_after and not met:
            met.append(True)
            try:
                meet.wait(WAIT_BOUND * 2)
            except threading.BrokenBarrierError:
                pass
    met = []

    with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND * 4) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n"
                  % (url.encode(), headers))
        head, pending, body = b"", b"", sink
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            if not head:
                pending += piece
                if b"\r\n\r\n" not in pending:
                    continue
                head, _, piece = pending.partition(b"\r\n\r\n")
                if b"\r\ntransfer-encoding: chunked" in head.lower():
                    body = Dechunked(sink).feed
            body(piece)
    lines = head.decode("latin-1").split("\r\n")
    x_cache = [line.split(":", 1)[1].strip() for line in lines[1:]
               if line.lower().startswith("x-cache:")]
    status = lines[0].split(" ")[1] if lines[0].count(" ") else lines[0]
    return status, x_cache[0] if x_cache else "", digest.hexdigest(), length[0]


@pytest.fixture
def nginx_objects(workdir):
    """nginx serving one body under many names: /sized/<n> with its
    Content-Length (7.6 MB), /chunked/<n> of unknown length, chunked (2.8
    MB, through the SSI filter, which keeps no length). Each name is an
    object of its own for the cache; all are fresh for an hour. Yields
    (port, {kind: (size, sha256)})."""
    root = os.path.join(workdir, "www")
    os.makedirs(root)
    made = {}
    for kind, size in (("sized", 7600000), ("chunked", 2800000)):
        # No "<": nothing the SSI filter would take for a command.
        body = os.urandom(size).replace(b"<", b"=")
        with open(os.path.join(root, kind + ".bin"), "wb") as f:
            f.write(body)
        made[kind] = (size, hashlib.sha256(body).hexdigest())
    port = free_port()
    with running_nginx(workdir, port, """
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        expires 1h;
        location /sized/ { limit_rate 4m; rewrite ^ /sized.bin break; }
        location /chunked/ { limit_rate 4m; ssi on; ssi_types *; rewrite ^ /chunked.bin break; }
""" % {"port": port, "root": root}, http_extra="keepalive_requests 10000;",
            connections=1024):
        yield port, made


# (kind, parallel downloads of objects of their own)
BURSTS = [("sized", 100), ("chunked", 200)]
# What the shipped configuration's memory cache holds at most (memory_size).
SHIPPED_MEMORY = 64 * MIB


@pytest.mark.parametrize("kind,count", BURSTS, ids=["%s-%d" % b for b in BURSTS])
def test_parallel_downloads_keep_the_memory_cache_within_its_size(
        daemon_factory, nginx_objects, kind, count):
    port, made = nginx_objects
    size, digest = made[kind]
    proxy = daemon_factory(config=CONFIG).start()
    urls = ["http://127.0.0.1:%d/%s/%d" % (port, kind, n) for n in range(count)]
    cache_count(proxy)
    idle = rss_mib(proxy.pid)

    watch = Watch(proxy)
    results = [None] * count
    start = threading.Barrier(count)
    # Every download is under way, its copy growing, before any goes on
    # past its first half megabyte: however busy the host, the copies being
    # filled at once take more than the memory cache holds.
    under_way = threading.Barrier(count)

    def client(n):
        start.wait(WAIT_BOUND)
        results[n] = download(proxy, urls[n], meet=under_way, meet_after=MIB // 2)

    clients = [threading.Thread(target=client, args=(n,)) for n in range(count)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join(WAIT_BOUND * 4)
    watch.stop()
    wrong = [(n, r) for n, r in enumerate(results) if r is None or r[0] != "200"
             or r[2:] != (digest, size)]
    assert not wrong, wrong[:5]
    print("resident memory: idle %d MiB, peak %d MiB; the cache's count: peak %d bytes (%d samples)"
          % (idle, watch.peak_rss, watch.peak_bytes, watch.samples))
    assert watch.samples > 0
    assert watch.peak_bytes <= SHIPPED_MEMORY, watch.peak_bytes
    if not SANITIZED:
        assert watch.peak_rss - idle <= 256, (idle, watch.peak_rss)
        # The burst's memory goes back, but for what the cache keeps.
        assert wait_for(lambda: rss_mib(proxy.pid) - idle <= 112, 15), (idle, rss_mib(proxy.pid))
    assert cache_count(proxy)[1] <= SHIPPED_MEMORY, cache_count(proxy)

    # Said with the reason, once for a run of answers relayed without a
    # copy, not once an answer: the copies being filled took all the room
    # while the others started. (On a busy host the proxy may have read the
    # bodies into the clients' socket buffers so fast that the copies were
    # done, and could be dropped for room, before the others started: then
    # no answer went without a copy and nothing is said. On a slow one a
    # lull inside the burst may give the room back and the next copies
    # take it again: then it is said full once more.)
    for held, memory in FULL_LINE.findall(proxy.log()):
        assert int(memory) == SHIPPED_MEMORY and int(held) <= SHIPPED_MEMORY, proxy.log()[-3000:]
    print("the memory cache was said full %d times" % len(FULL_LINE.findall(proxy.log())))

    # What was kept is served from the cache, whole; what was not is not
    # claimed (a cache-only request for it gets 504).
    kept = []
    for url in urls:
        status, x_cache, got, length = download(proxy, url, b"Cache-Control: only-if-cached\r\n")
        assert status in ("200", "504"), (url, status)
        if status == "200":
            assert x_cache.startswith("HIT") and (got, length) == (digest, size), \
                (url, x_cache, length)
            kept.append(url)
    assert len(kept) <= SHIPPED_MEMORY // size, len(kept)
    assert kept or kind == "chunked", "nothing was kept"

    # Once the copies that held the room are done and no answer has gone
    # without a copy for a few seconds, the proxy says that the cache has
    # room again, with how many answers went without one meanwhile, without
    # waiting for a copy to take the room: each "full" is answered by one
    # "room again", before the next "full".
    assert wait_for(lambda: not said_full_without_room(proxy.log())), proxy.log()[-3000:]
    after = download(proxy, "http://127.0.0.1:%d/%s/after" % (port, kind))
    assert after[2:] == (digest, size), after
    pairs = full_and_room_pairs(proxy.log())
    for full, room in pairs:
        assert room is not None, pairs
        assert 1 <= int(room.group(1)) <= count, pairs
    # An answer relayed without a copy is counted once.
    assert sum(int(room.group(1)) for _, room in pairs) <= count, pairs
    assert cache_count(proxy)[1] <= SHIPPED_MEMORY, cache_count(proxy)


# ---------------------------------------------------------------------------
# The least recently used copy goes as soon as another needs its room.

SMALL_MEMORY = 10 * MIB
OBJECT = 4 * MIB


def test_a_copy_of_declared_length_makes_its_room_when_it_starts(
        proxy_factory, origin_factory, workdir):  # noqa: F811
    """memory_size 10M: two 4 MB objects fit, and a third, of declared
    length, drops the least recently used (the first) as soon as its copy
    starts, before the rest of its body came; the first is fetched from
    the origin again, the second and the third are hits, and the cache's
    count never passes 10M."""
    gets, held, release = {}, threading.Event(), threading.Event()

    def script(request, client):
        path = request.split(b" ", 2)[1].decode().rsplit("/", 1)[1]
        gets[path] = gets.get(path, 0) + 1
        body = hashlib.sha256(path.encode()).digest() * (OBJECT // 32)
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                       b"Content-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body))
        if path == "third" and gets[path] == 1:
            # Its first megabyte, then the rest when the test has looked.
            client.sendall(body[:MIB])
            held.set()
            release.wait(WAIT_BOUND * 2)
            client.sendall(body[MIB:])
        else:
            client.sendall(body)

    origin = origin_factory(script)
    proxy = proxy_factory(rights="proxy,interface",
                          extra_sections=roomy(cache_section(), max_size="8M", memory="10M"),
                          maxdownload="8M", timeout=int(WAIT_BOUND * 2))
    url = "http://127.0.0.1:%d/%%s" % origin.port

    def body(name):
        return hashlib.sha256(hashlib.sha256(name.encode()).digest() * (OBJECT // 32)).hexdigest()

    watch = Watch(proxy)
    try:
        for name in ("first", "second"):
            assert download(proxy, url % name)[::2] == ("200", body(name)), name
        third = RawReader(proxy, url % "third")
        assert held.wait(WAIT_BOUND), "the third object never reached the origin"
        assert wait_for(lambda: third.received >= MIB // 2), third.received
        # The fullest moment: the second kept, the third's room taken.
        watch.sample()
        # The first has gone already: a cache-only request for it gets 504.
        status, x_cache, _, _ = download(proxy, url % "first",
                                         b"Cache-Control: only-if-cached\r\n")
        assert status == "504", (status, x_cache, proxy.log()[-2000:])
        release.set()
        head, data, whole, _ = third.result()
        assert whole and hashlib.sha256(data).hexdigest() == body("third"), (len(data), whole)
        for name, cached in (("second", "HIT"), ("third", "HIT"), ("first", "MISS")):
            status, x_cache, got, length = download(proxy, url % name)
            assert (status, got) == ("200", body(name)) and x_cache.startswith(cached), \
                (name, status, x_cache, length)
    finally:
        release.set()
        watch.stop()
    assert gets == {"first": 2, "second": 1, "third": 1}, gets
    assert 0 < watch.peak_bytes <= SMALL_MEMORY, watch.peak_bytes


# ---------------------------------------------------------------------------
# Room said when it returns, and copies on disk no part of the memory cache.

# Seconds without an answer relayed for want of room before the return of
# room is said (the daemon's MEMORY_ROOM_QUIET_SECONDS).
ROOM_QUIET = 5
HELD_OBJECT = 1500000


def held_origin(origin_factory, release):  # noqa: F811
    """An origin of HELD_OBJECT-byte answers of declared length: those under
    /held/ send their first 256 KB, then the rest once `release` is set;
    the others all at once."""
    def script(request, client):
        path = request.split(b" ", 2)[1].decode().rsplit("/", 2)
        body = hashlib.sha256("/".join(path[-2:]).encode()).digest() * (HELD_OBJECT // 32)
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                       b"Content-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body))
        if path[-2] == "held":
            client.sendall(body[:262144])
            release.wait(WAIT_BOUND * 2)
            client.sendall(body[262144:])
        else:
            client.sendall(body)
    return origin_factory(script)


def test_room_is_said_once_when_the_copies_that_held_it_finish(proxy_factory,
                                                                origin_factory):  # noqa: F811
    """memory_size 4M: two copies of 1.5 MB being filled hold the room three
    others ask for, which are relayed without a copy. Once the two finish,
    the proxy says that the cache has room again within the quiet period
    and a little, with no further request, and says it once."""
    release = threading.Event()
    origin = held_origin(origin_factory, release)
    proxy = proxy_factory(rights="proxy,interface",
                          extra_sections=roomy(cache_section(), max_size="8M", memory="4M"),
                          maxdownload="8M", timeout=int(WAIT_BOUND * 2))
    url = "http://127.0.0.1:%d/%%s" % origin.port
    try:
        held = [RawReader(proxy, url % ("held/%d" % n)) for n in range(2)]
        assert wait_for(lambda: all(reader.received > 0 for reader in held)), \
            [reader.received for reader in held]
        for n in range(3):
            status, _, _, length = download(proxy, url % ("other/%d" % n))
            assert (status, length) == ("200", HELD_OBJECT), (n, status, length)
        assert len(FULL_LINE.findall(proxy.log())) == 1, proxy.log()[-3000:]
        assert not ROOM_LINE.search(proxy.log())
    finally:
        release.set()
    for reader in held:
        head, data, whole, _ = reader.result()
        assert whole and len(data) == HELD_OBJECT, (len(data), whole)
    finished = max(reader.done_at for reader in held)
    assert wait_for(lambda: ROOM_LINE.search(proxy.log())), proxy.log()[-3000:]
    waited = time.monotonic() - finished
    assert waited <= ROOM_QUIET + 10, waited
    assert ROOM_LINE.findall(proxy.log()) == ["3"], proxy.log()[-3000:]
    # A copy that finds room later says nothing more.
    assert download(proxy, url % "other/after")[0] == "200"
    assert cache_count(proxy)[0] >= 1
    said = re.findall(r"cache: memory cache (full|has room again)", proxy.log())
    assert said == ["full", "has room again"], said


# Larger than what the socket buffers of a client that stops reading take
# (the system's largest send buffer, 4 MiB, and 64 KiB of its own): its
# hit stays held until it reads on.
DISK_OBJECT = 6000000
# The figures of a cleaning's memory lines.
CLEANING_MEMORY = re.compile(r"(before|after) cleaning: memory: (\d+) entries, bytes (\d+), "
                             r"used: (\d+)%$", re.M)


def test_copies_on_disk_being_read_are_no_part_of_the_memory_figures(proxy_factory,
                                                                      origin_factory,
                                                                      store_dir):  # noqa: F811
    """A disk store beside a memory cache of 1 MB: three copies of 6 MB on
    disk are read by clients that take their time, and a new copy puts the
    store over its limit, which asks for a cleaning meanwhile. The cleaning
    reports the memory cache's own copies (none), calls it neither full nor
    too small, and the cache page says the same."""
    def script(request, client):
        path = request.split(b" ", 2)[1].decode()
        body = hashlib.sha256(path.encode()).digest() * (DISK_OBJECT // 32)
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                       b"Content-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
    origin = origin_factory(script)
    cache = STORE_CACHE % dict(memory="1M", threshold=1000, interval=1, directory=store_dir,
                               limit="27M", free_extra="1M", md5="false")
    proxy = proxy_factory(rights="proxy,interface", extra_sections=cache, maxdownload="8M",
                          timeout=int(WAIT_BOUND * 2))
    url = "http://127.0.0.1:%d/disk/%%d" % origin.port
    for n in range(4):
        assert download(proxy, url % n)[::3] == ("200", DISK_OBJECT), n
    assert wait_for(lambda: all(download(proxy, url % n, b"Cache-Control: only-if-cached\r\n")
                                [1].startswith("HIT") for n in range(4)))
    reading = threading.Event()
    readers = [RawReader(proxy, url % n, held_until=reading, receive_buffer=65536)
               for n in range(3)]
    try:
        assert wait_for(lambda: all(reader.received > 0 for reader in readers))
        assert download(proxy, url % 4)[::3] == ("200", DISK_OBJECT)
        assert wait_for(lambda: "after cleaning: memory:" in proxy.log()), proxy.log()[-3000:]
        entries, memory_bytes = cache_count(proxy)
    finally:
        reading.set()
    for reader in readers:
        head, data, whole, _ = reader.result()
        assert whole and len(data) == DISK_OBJECT, (len(data), whole)
    lines = CLEANING_MEMORY.findall(proxy.log())
    assert lines and all(line[1:] == ("0", "0", "0") for line in lines), lines
    assert "underdimensioned, please consider increasing memory" not in proxy.log()
    assert "can not clean for next" not in proxy.log()
    assert "memory cache full" not in proxy.log()
    assert (entries, memory_bytes) == (0, 0)
