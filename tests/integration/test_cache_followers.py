"""Clients that follow a copy the cache is still filling, while another
request reloads it, the origin cuts the filling response, or an unsafe
method changes the resource: each follower gets the whole body or a transfer
that visibly fails, never a short body that ends like a whole one, a wrong
Content-Length, or a 404 of the proxy's own. A slow scripted origin serves
deterministic bodies by URL; the clients are curl, and http.client under
load."""
import hashlib
import http.client
import os
import random
import socket
import subprocess
import threading
import time

import pytest

from conftest import WAIT_BOUND, read_text, wait_for
from test_cache import cache_section
from test_cache_stores import STORE_CACHE, finished, journal_states
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401


# The proxy's I/O time-out where a test holds the origin while it starts
# further clients: on a busy host starting one takes seconds, and the
# filling response must not time out meanwhile.
HELD_ORIGIN_TIMEOUT = int(WAIT_BOUND)
# How long a client of these tests may take at most: the held origin's
# wait, and room for a busy host.
CLIENT_BOUND = WAIT_BOUND * 4


def body_of(path, size):
    """The origin's body for a path: the same bytes every time."""
    seed = hashlib.sha256(path.encode()).digest()
    blocks = []
    for counter in range((size + 31) // 32):
        blocks.append(hashlib.sha256(seed + counter.to_bytes(4, "big")).digest())
    return b"".join(blocks)[:size]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class SlowOrigin:
    """Answers GET with the path's body, framed by the path ("/chunked/..."
    or "/length/..."), Cache-Control public, max-age=86400. The first GET of
    a path sends the first half of its body in paced pieces, then waits for
    release(path) (or gives up after CLIENT_BOUND): cut=True then ends the
    response there (a chunked body without its last chunk, a body shorter
    than its length), else the rest follows. Later GETs are answered at
    once. Any other method gets a small 200."""

    def __init__(self, origin_factory, size, piece, pause):
        self.size, self.piece, self.pause = size, piece, pause
        self.lock = threading.Lock()
        self.gets = {}       # path: GETs seen
        self.released = {}   # path: (Event, cut)
        self.methods = []    # (method, path) of every request, in order
        self.origin = origin_factory(self.script)
        self.port = self.origin.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def release(self, path, cut=False):
        event, _ = self._gate(path)
        self.released[path] = (event, cut)
        event.set()

    def _gate(self, path):
        with self.lock:
            return self.released.setdefault(path, (threading.Event(), False))

    def script(self, request, client):
        line = request.split(b"\r\n", 1)[0].decode()
        method, target = line.split(" ")[:2]
        path = target if target.startswith("/") else "/" + target.split("/", 3)[3]
        with self.lock:
            self.methods.append((method, path))
            first = method == "GET" and self.gets.get(path, 0) == 0
            if method == "GET":
                self.gets[path] = self.gets.get(path, 0) + 1
        if method != "GET":
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nposted")
            return None
        body = body_of(path, self.size)
        chunked = path.startswith("/chunked/")
        framing = (b"Transfer-Encoding: chunked\r\n" if chunked
                   else b"Content-Length: %d\r\n" % len(body))
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                       b"Content-Type: application/octet-stream\r\n" + framing + b"\r\n")

        def send(data):
            for at in range(0, len(data), self.piece):
                piece = data[at:at + self.piece]
                client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                if first:
                    time.sleep(self.pause)

        if not first:
            send(body)
        else:
            half = len(body) // 2
            send(body[:half])
            event, _ = self._gate(path)
            event.wait(CLIENT_BOUND)
            if self.released.get(path, (None, False))[1]:
                return "close"
            send(body[half:])
        if chunked:
            client.sendall(b"0\r\n\r\n")
        return None


class Curl:
    """One curl client through the proxy, running in the background: the
    body into a file (whose growth shows what arrived), the header into
    another."""

    def __init__(self, proxy, url, workdir, name, *args):
        self.body_path = os.path.join(workdir, name + ".body")
        self.head_path = os.path.join(workdir, name + ".head")
        self.process = subprocess.Popen(
            ["curl", "-sS", "--max-time", str(int(CLIENT_BOUND)), "-x",
             "http://127.0.0.1:%d" % proxy.port, "-o", self.body_path, "-D", self.head_path]
            + list(args) + [url],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def received(self):
        try:
            return os.path.getsize(self.body_path)
        except OSError:
            return 0

    def result(self):
        """(curl's exit code, status line, headers with lower-case names,
        body) once curl is done."""
        _, errors = self.process.communicate(timeout=CLIENT_BOUND + WAIT_BOUND)
        head = ""
        if os.path.exists(self.head_path):
            with open(self.head_path, "rb") as f:
                head = f.read().decode("latin-1")
        # The last header block: a 100 Continue would come before it.
        block = head.strip().split("\r\n\r\n")[-1]
        lines = block.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        body = b""
        if os.path.exists(self.body_path):
            with open(self.body_path, "rb") as f:
                body = f.read()
        return self.process.returncode, lines[0], headers, body, errors.decode(errors="replace")


def judged(name, outcome, expected, must_be_whole):
    """What is wrong with one client's outcome, as texts: a short body that
    ended like a whole one, a Content-Length other than the body's, a status
    other than 200, or (where nothing may fail) a failed transfer."""
    code, status, headers, body, errors = outcome
    problems = []
    if status.split(" ")[1:2] != ["200"]:
        problems.append("%s: got %r (%s)" % (name, status, errors))
        return problems
    length = headers.get("content-length")
    if length is not None and int(length) != len(expected):
        problems.append("%s: Content-Length %s for a body of %d bytes"
                        % (name, length, len(expected)))
    if code == 0 and sha(body) != sha(expected):
        problems.append("%s: silent cut: %d of %d bytes, ended like a whole body (%s)"
                        % (name, len(body), len(expected), headers))
    if code != 0 and must_be_whole:
        problems.append("%s: transfer failed (curl %d: %s) after %d of %d bytes"
                        % (name, code, errors.strip(), len(body), len(expected)))
    return problems


def disk_cache(workdir):
    return STORE_CACHE % dict(memory="16M", threshold=1000, interval=30,
                              directory=os.path.join(workdir, "store"), limit="100M",
                              free_extra="0", md5="false")


STORES = {"memory": lambda workdir: cache_section(), "disk": disk_cache}

RELOADS = {
    "no-cache": ("-H", "Cache-Control: no-cache"),
    "max-age=0": ("-H", "Cache-Control: max-age=0"),
    "Pragma": ("-H", "Pragma: no-cache"),
}

# (case, what disturbs the copy while it is filled)
DISTURBANCES = ([("reload " + name, "reload", spelling) for name, spelling in RELOADS.items()]
                + [("POST", "unsafe", ("--data-binary", "change")),
                   ("DELETE", "unsafe", ("-X", "DELETE")),
                   ("origin cut", "cut", ())])


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("framing", ["chunked", "length"])
@pytest.mark.parametrize("name,kind,options", DISTURBANCES, ids=[c[0] for c in DISTURBANCES])
def test_a_follower_gets_the_whole_body_or_a_visible_failure(
        proxy_factory, origin_factory, workdir, store, framing, name, kind, options):
    slow = SlowOrigin(origin_factory, size=400000, piece=25000, pause=0.01)
    proxy = proxy_factory(extra_sections=STORES[store](workdir), maxdownload="8M",
                          timeout=HELD_ORIGIN_TIMEOUT)
    path = "/%s/%s" % (framing, name.replace(" ", "-"))
    url = slow.url(path)
    expected = body_of(path, 400000)

    # A fills the copy; B follows it once A has body bytes (so the copy
    # exists), and has bytes of its own before the copy is disturbed.
    first = Curl(proxy, url, workdir, "first")
    assert wait_for(lambda: first.received() > 0), "the first client got nothing"
    follower = Curl(proxy, url, workdir, "follower")
    assert wait_for(lambda: follower.received() > 0), "the follower got nothing"

    outcomes = {}
    if kind == "reload":
        outcomes["reload"] = Curl(proxy, url, workdir, "reload", *options).result()
    elif kind == "unsafe":
        outcomes["unsafe"] = Curl(proxy, url, workdir, "unsafe", *options).result()
        # The copy is lost to lookups at once: the next GET goes to the origin.
        outcomes["after"] = Curl(proxy, url, workdir, "after").result()
    slow.release(path, cut=kind == "cut")
    outcomes["first"] = first.result()
    outcomes["follower"] = follower.result()
    # Whatever happened, a later client gets the object whole.
    outcomes["later"] = Curl(proxy, url, workdir, "later").result()

    problems = []
    for who, outcome in outcomes.items():
        if who == "unsafe":
            problems += [] if outcome[3] == b"posted" else ["unsafe: got %r" % (outcome[:2],)]
            continue
        problems += judged(who, outcome, expected, must_be_whole=kind != "cut" or who == "later")
    assert not problems, "\n".join(problems)

    assert outcomes["follower"][2]["x-cache"].startswith("HIT"), outcomes["follower"][2]
    if kind == "reload":
        # The reload had the origin's own answer, the copy being filled went
        # on for its follower.
        assert outcomes["reload"][2]["x-cache"].startswith("MISS"), outcomes["reload"][2]
        assert slow.gets[path] >= 2
    if kind == "unsafe":
        assert outcomes["after"][2]["x-cache"].startswith("MISS"), outcomes["after"][2]
    if kind == "cut":
        # The origin's cut shows in both: neither ended like a whole body.
        assert outcomes["first"][0] != 0 and outcomes["follower"][0] != 0, outcomes
    # The log records what was sent: the follower's body bytes (a reset may
    # throw away the last of them on their way to a cut follower).
    assert wait_for(lambda: any(parse_native(line)["cache"] == "TCP_HIT"
                                for line in native_lines(proxy)), 5)
    hit = [parse_native(line) for line in native_lines(proxy)
           if parse_native(line)["cache"] == "TCP_HIT"][0]
    received = len(outcomes["follower"][3])
    assert hit["status"] == "200", hit
    if kind == "cut":
        assert received <= int(hit["size"]) < len(expected), hit
    else:
        assert int(hit["size"]) == received == len(expected), hit
    assert "TCP_REF_FAIL_HIT" not in read_text(proxy.access_log)


def test_a_cut_chunked_follower_ends_without_its_last_chunk(proxy_factory, origin_factory,
                                                            workdir):
    """An HTTP/1.1 follower of a copy of unknown length gets it chunked; when
    the origin cuts the filling response, the last chunk never comes."""
    slow = SlowOrigin(origin_factory, size=400000, piece=25000, pause=0.01)
    proxy = proxy_factory(extra_sections=cache_section(), maxdownload="8M",
                          timeout=HELD_ORIGIN_TIMEOUT)
    path = "/chunked/cut-raw"
    first = Curl(proxy, slow.url(path), workdir, "first")
    assert wait_for(lambda: first.received() > 0), "the first client got nothing"
    with proxy.connect(timeout=WAIT_BOUND) as client:
        client.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                       % (slow.url(path).encode(), slow.port))
        received = b""
        while b"\r\n\r\n" not in received:
            piece = client.recv(65536)
            assert piece, received
            received += piece
        slow.release(path, cut=True)
        try:
            while True:
                piece = client.recv(65536)
                if not piece:
                    break
                received += piece
        except ConnectionResetError:
            pass
    head, _, body = received.partition(b"\r\n\r\n")
    assert b"\r\nx-cache: hit" in head.lower(), head
    assert b"\r\ntransfer-encoding: chunked" in head.lower(), head
    # Whole chunks as far as the copy went, and no last chunk.
    rest, sizes = body, []
    while rest:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        sizes.append(size)
        if size == 0 or len(rest) < size + 2:
            break
        assert rest[size:size + 2] == b"\r\n", sizes
        rest = rest[size + 2:]
    assert 0 not in sizes, sizes
    assert first.result()[0] != 0


def test_many_clients_reloading_and_changing_followed_copies(proxy_factory, origin_factory,
                                                             workdir):
    """20 clients, 30 % reloads (every spelling) and a few unsafe requests
    over 10 URLs, chunked and with a length, some filling responses cut by
    the origin: no answer ends short like a whole one, none carries a wrong
    length, none is a 404 of the proxy's own. Memory cache and disk store."""
    for store in sorted(STORES):
        report = run_load(proxy_factory, origin_factory, workdir, STORES[store](workdir),
                          requests=1500, clients=20)
        print("%s store: %s" % (store, report))
        assert report["silent cuts"] == 0, report
        assert report["wrong lengths"] == 0, report
        assert report["own 404s"] == 0, report
        assert report["followers"] > 0, report
        # Nothing fails but what the origin cut.
        assert report["visible failures"] <= report["origin cuts"] * 20, report


class LoadOrigin:
    """Every GET gets the path's body in pieces a few milliseconds apart;
    about one filling response in twenty is cut half-way. Other methods get
    a small 200."""

    SIZE = 200000

    def __init__(self, origin_factory):
        self.random = random.Random(68)
        self.lock = threading.Lock()
        self.cuts = 0
        self.origin = origin_factory(self.script)
        self.port = self.origin.port

    def script(self, request, client):
        line = request.split(b"\r\n", 1)[0].decode()
        method, target = line.split(" ")[:2]
        path = target if target.startswith("/") else "/" + target.split("/", 3)[3]
        if method != "GET":
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nposted")
            return None
        body = body_of(path, self.SIZE)
        chunked = path.startswith("/chunked/")
        with self.lock:
            cut = self.random.random() < 0.05
            self.cuts += cut
        framing = (b"Transfer-Encoding: chunked\r\n" if chunked
                   else b"Content-Length: %d\r\n" % len(body))
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                       b"Content-Type: application/octet-stream\r\n" + framing + b"\r\n")
        end = len(body) // 2 if cut else len(body)
        for at in range(0, end, 25000):
            piece = body[at:min(at + 25000, end)]
            client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            time.sleep(0.003)
        if cut:
            return "close"
        if chunked:
            client.sendall(b"0\r\n\r\n")
        return None


def run_load(proxy_factory, origin_factory, workdir, sections, requests, clients):
    origin = LoadOrigin(origin_factory)
    proxy = proxy_factory(extra_sections=sections, maxdownload="8M")
    paths = ["/%s/object-%d" % ("chunked" if i % 2 else "length", i) for i in range(10)]
    expected = {path: body_of(path, LoadOrigin.SIZE) for path in paths}
    reloads = [{"Cache-Control": "no-cache"}, {"Cache-Control": "max-age=0"},
               {"Pragma": "no-cache"}]
    counts = {"requests": 0, "whole": 0, "visible failures": 0, "silent cuts": 0,
              "wrong lengths": 0, "own 404s": 0, "followers": 0, "other": 0}
    lock = threading.Lock()
    left = [requests]
    failures = []

    def count(what):
        with lock:
            counts[what] += 1

    def client(number):
        choose = random.Random(number)
        connection = None
        while True:
            with lock:
                if left[0] == 0:
                    break
                left[0] -= 1
            path = choose.choice(paths)
            url = "http://127.0.0.1:%d%s" % (origin.port, path)
            roll = choose.random()
            method, headers = "GET", {}
            if roll < 0.30:
                headers = dict(choose.choice(reloads))
            elif roll < 0.33:
                method = choose.choice(["POST", "DELETE"])
            count("requests")
            response = None
            for attempt in range(2):
                reused = connection is not None
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", proxy.port,
                                                            timeout=WAIT_BOUND)
                try:
                    connection.request(method, url,
                                       body=b"change" if method == "POST" else None,
                                       headers=headers)
                    response = connection.getresponse()
                    break
                except (ConnectionError, http.client.HTTPException):
                    # A kept connection the proxy closed before this request:
                    # asked again on a new one, as a browser does.
                    connection.close()
                    connection = None
                    if not reused:
                        break
            try:
                if response is None:
                    raise ConnectionError("no answer")
                body = response.read()
            except (http.client.IncompleteRead, ConnectionError, socket.timeout,
                    http.client.HTTPException) as failure:
                count("visible failures")
                with lock:
                    failures.append("%s %s %s: %r" % (method, path, headers, failure))
                connection.close()
                connection = None
                continue
            if response.status == 404:
                count("own 404s")
            elif method != "GET":
                count("whole" if body == b"posted" else "other")
            elif response.status != 200:
                count("other")
            elif response.getheader("Content-Length") is not None and \
                    int(response.getheader("Content-Length")) != len(expected[path]):
                count("wrong lengths")
            elif body != expected[path]:
                count("silent cuts")
            else:
                count("whole")
                if (response.getheader("X-Cache") or "").startswith("HIT") and \
                        response.getheader("Content-Length") is None:
                    count("followers")
            # Proxy-Connection speaks for the connection to the proxy too.
            if response.will_close or \
                    (response.getheader("Proxy-Connection") or "").lower() == "close":
                connection.close()
                connection = None
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    began = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT_BOUND * 4)
    counts["seconds"] = round(time.monotonic() - began, 1)
    counts["origin cuts"] = origin.cuts
    counts["log 404s"] = read_text(proxy.access_log).count("TCP_REF_FAIL_HIT")
    print("\n".join(failures[:40]))
    return counts


@pytest.mark.parametrize("framing", ["chunked", "length"])
def test_a_copy_read_back_from_its_store_stays_whole_for_a_hit_when_withdrawn(
        proxy_factory, origin_factory, workdir, framing):
    """A copy the origin sent chunked, read back from the store after a
    restart, is held by a revalidating hit while a PUT withdraws it: the hit
    still gets the whole copy, ended as a whole body."""
    expected = body_of("/" + framing, 300000)
    asked, changed = threading.Event(), threading.Event()

    def script(request, client):
        method = request.split(b" ")[0]
        if method == b"PUT":
            client.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            changed.set()
            return None
        if b"if-none-match" in request.lower():
            # The revalidation waits until the PUT went by.
            asked.set()
            changed.wait(WAIT_BOUND)
            client.sendall(b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n'
                           b"Cache-Control: max-age=600\r\n\r\n")
            return None
        framed = (b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                  % (len(expected), expected) if framing == "chunked"
                  else b"Content-Length: %d\r\n\r\n%s" % (len(expected), expected))
        client.sendall(b'HTTP/1.1 200 OK\r\nETag: "v1"\r\nCache-Control: max-age=600\r\n'
                       b"Age: 500\r\n" + framed)
        return None

    origin = origin_factory(script)
    url = "http://127.0.0.1:%d/%s" % (origin.port, framing)
    proxy = proxy_factory(extra_sections=disk_cache(workdir), maxdownload="8M")
    assert Curl(proxy, url, workdir, "first").result()[0] == 0
    store = os.path.join(workdir, "store")
    assert wait_for(lambda: finished(journal_states(store).get(url)))
    proxy.stop()
    proxy = proxy_factory(extra_sections=disk_cache(workdir), maxdownload="8M")
    reload = Curl(proxy, url, workdir, "reload", "-H", "Cache-Control: max-age=0")
    assert asked.wait(WAIT_BOUND), "the revalidation never reached the origin"
    put = Curl(proxy, url, workdir, "put", "-X", "PUT", "--data-binary", "x").result()
    assert put[1].split(" ")[1] == "204", put[:3]
    outcome = reload.result()
    problems = judged("reload", outcome, expected, must_be_whole=True)
    assert not problems, "\n".join(problems)
    assert outcome[2]["x-cache"].startswith("HIT"), outcome[2]
    # As old as the 304 that just confirmed it, not as the copy was.
    assert int(outcome[2]["age"]) < 5, outcome[2]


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


def unframed(head, body):
    """(the body as its framing delimits it, whether it ended as a whole body
    does: its Content-Length reached, its last chunk there)."""
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        data, rest = [], body
        while True:
            size_line, found, rest = rest.partition(b"\r\n")
            if not found:
                return b"".join(data), False
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                return b"".join(data), True
            if len(rest) < size + 2 or rest[size:size + 2] != b"\r\n":
                return b"".join(data) + rest[:size], False
            data.append(rest[:size])
            rest = rest[size + 2:]
    length = int(fields.get(b"content-length", b"-1"))
    return body, len(body) == length


class RawReader:
    """One client on a raw connection through the proxy, in a thread: asks
    for the URL and reads the answer until the proxy closes it. `rate`
    (bytes a second) paces the reading until `unpaced` is set; `behaviour`
    and `go`: once the event is set and FILL_READS_ON more body bytes
    arrived, it leaves ("leaves": closes the connection) or stops reading
    ("stops": keeps it open until `let_go` is set)."""

    def __init__(self, proxy, url, rate=None, behaviour=None, go=None, receive_buffer=None):
        self.url, self.rate, self.behaviour, self.go = url, rate, behaviour, go
        self.let_go = threading.Event()
        self.unpaced = threading.Event()
        self.head, self.chunks, self.received = b"", [], 0
        self.ended = None     # "closed", "reset", "left", "stopped"
        self.done_at = None   # monotonic time it ended
        self.client = socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT_BOUND * 2)
        if receive_buffer:
            # Little room of its own: what it does not take stays with the proxy.
            self.client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        client = self.client
        client.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                       % self.url.encode())
        began, pending, stop_after = time.monotonic(), b"", None
        try:
            while True:
                if self.behaviour and stop_after is None and self.go.is_set():
                    stop_after = self.received + FILL_READS_ON
                if stop_after is not None and self.received >= stop_after:
                    if self.behaviour == "stops":
                        self.ended = "stopped"
                        self.let_go.wait(WAIT_BOUND * 4)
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
                    continue
                self.chunks.append(piece)
                self.received += len(piece)
        except (ConnectionResetError, socket.timeout) as failure:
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


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("framing", ["chunked", "length"])
@pytest.mark.parametrize("filler", FILLERS)
def test_followers_get_the_whole_copy_at_the_origins_pace_whatever_its_filler_does(
        proxy_factory, origin_factory, workdir, store, framing, filler):
    """The client filling a copy leaves, stops reading or reads slowly while
    two clients follow the copy: the fill goes on at the origin's pace, the
    followers get the whole body and end long before the slow filler (and
    before a stopped filler is let go); the copy is kept for later clients;
    a slow filler still gets its whole answer, a stopped one is let go
    after the time-out."""
    size = FILL_SIZE if filler == "leaves" else LARGE_FILL_SIZE
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir)), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/%s/%s" % (framing, filler.replace(" ", "-"))
    url = slow.url(path)
    expected = body_of(path, size)

    go = threading.Event()
    first = RawReader(proxy, url, rate=SLOW_FILLER_RATE if filler == "reads slowly" else None,
                      behaviour=None if filler == "reads slowly" else filler.split()[0],
                      go=go, receive_buffer=65536)
    assert wait_for(lambda: first.received > 0), "the filler got nothing"
    followers = [RawReader(proxy, url) for _ in range(2)]
    assert wait_for(lambda: all(f.received > 0 for f in followers)), "a follower got nothing"
    # The origin sends on; the filler leaves or stops once it took a little
    # more of it.
    go.set()
    slow.release(path)

    problems = []
    for number, follower in enumerate(followers):
        head, data, whole, ended = follower.result()
        if sha(data) != sha(expected) or not whole:
            problems.append("follower %d: %d of %d bytes, ended whole: %s (%s)"
                            % (number, len(data), len(expected), whole, ended))
        if not (follower.header("x-cache") or "").startswith("HIT"):
            problems.append("follower %d: %r" % (number, head))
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
        assert wait_for(lambda: let_go in proxy.log(), FILL_IO_TIMEOUT + WAIT_BOUND), \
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
    later = RawReader(proxy, url)
    head, data, whole, _ = later.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole)
    assert (later.header("x-cache") or "").startswith("HIT"), head
    assert slow.gets[path] == 1, slow.gets


@pytest.mark.parametrize("framing", ["chunked", "length"])
@pytest.mark.parametrize("filler", ["leaves", "stops"])
def test_a_filler_without_followers_that_leaves_or_stops_ends_the_fill(
        proxy_factory, origin_factory, workdir, framing, filler):
    """Nobody follows the copy: a filler that leaves, or stops reading for
    the time-out, ends the transfer as before: it is logged as failed, the
    copy is dropped and the next client's request goes to the origin."""
    size = LARGE_FILL_SIZE if filler == "stops" else FILL_SIZE
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(cache_section()), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/%s/alone-%s" % (framing, filler)
    url = slow.url(path)
    expected = body_of(path, size)
    go = threading.Event()
    first = RawReader(proxy, url, behaviour=filler, go=go, receive_buffer=65536)
    assert wait_for(lambda: first.received > 0), "the filler got nothing"
    go.set()
    slow.release(path)
    if filler == "stops":
        assert wait_for(lambda: "client did not take the relayed data in time" in proxy.log(),
                        FILL_IO_TIMEOUT + WAIT_BOUND), proxy.log()[-3000:]
        first.let_go.set()
    first.result()
    assert wait_for(lambda: "process: transfer failed" in proxy.log()), proxy.log()[-3000:]
    assert "allowing transfer with no client to continue" not in proxy.log()

    later = RawReader(proxy, url)
    head, data, whole, _ = later.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole)
    assert (later.header("x-cache") or "").startswith("MISS"), head
    assert slow.gets[path] == 2, slow.gets


def test_a_slow_filler_gets_its_whole_answer_when_the_copy_outgrows_the_cache(
        proxy_factory, origin_factory, workdir):
    """A slow filler served from the copy, whose chunked body then outgrows
    the cache's largest object: the copy is dropped (its followers' answers
    end visibly cut), and the filler gets what the copy held, then the rest
    from the origin, in one well-framed answer."""
    # Larger than the largest object (8M), which is larger than what the
    # system's buffers take before the filler falls behind.
    slow = SlowOrigin(origin_factory, size=LARGE_FILL_SIZE, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=cache_section(), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/chunked/outgrows"
    url = slow.url(path)
    expected = body_of(path, LARGE_FILL_SIZE)
    first = RawReader(proxy, url, rate=SLOW_FILLER_RATE, receive_buffer=65536)
    assert wait_for(lambda: first.received > 0), "the filler got nothing"
    followers = [RawReader(proxy, url) for _ in range(2)]
    assert wait_for(lambda: all(f.received > 0 for f in followers)), "a follower got nothing"
    # Behind the copy while the origin holds the second half: the copy
    # outgrows the cache only once the filler is served from it.
    assert wait_for(lambda: "served from the copy" in proxy.log()), proxy.log()[-3000:]
    slow.release(path)
    for follower in followers:
        head, data, whole, ended = follower.result()
        assert not whole and data == expected[:len(data)], (len(data), whole, ended)
    first.unpaced.set()
    head, data, whole, ended = first.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
    log = proxy.log()
    assert "served from the copy" in log and "the copy stopped growing" in log, log[-3000:]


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
