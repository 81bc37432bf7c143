"""Clients that follow a copy the cache is still filling, while another
request reloads it, the origin cuts the filling response, or an unsafe
method changes the resource: each follower gets the whole body or a transfer
that visibly fails, never a short body that ends like a whole one, a wrong
Content-Length, or a 404 of the proxy's own. A slow scripted origin serves
deterministic bodies by URL; the clients are curl, and http.client under
load."""
import functools
import hashlib
import http.client
import os
import random
import socket
import subprocess
import threading
import time

import pytest

from conftest import WAIT_BOUND, read_text, read_to_close, wait_for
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


@functools.lru_cache(maxsize=4)
def body_of(path, size):
    """The origin's body for a path: the same bytes every time, made at
    once (a body of tens of megabytes made 32 bytes a hash took seconds of
    the test's own processor, which a busy host stretched past the proxy's
    time-out) and kept for the few paths a test asks for."""
    seed = hashlib.sha256(path.encode()).digest()
    return random.Random(seed).randbytes(size)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class SlowOrigin:
    """Answers GET with the path's body, framed by the path ("/chunked/...",
    "/length/...", or "/close/...": no length, the body ends when the origin
    closes), Cache-Control public, max-age=86400. The first GET of a path
    sends its body in paced pieces and stops at each of `holds` (body
    offsets; the half of the body by default) until release(path) (or gives
    up after CLIENT_BOUND): cut=True then ends the response there (a chunked
    body without its last chunk, a body shorter than its length), else the
    body goes on to the next hold or its end. Later GETs are answered at
    once; with `versions` each gets a body of its own (body(path, n) of the
    n-th GET). `sent` counts the body bytes the first GET of a path has
    handed to its socket; `send_buffer` makes that socket's buffer small,
    so that this count shows how far the proxy has read. Any other method
    gets a small 200."""

    def __init__(self, origin_factory, size, piece, pause, holds=None, versions=False,
                 send_buffer=None):
        self.size, self.piece, self.pause = size, piece, pause
        self.holds = [size // 2] if holds is None else list(holds)
        self.versions, self.send_buffer = versions, send_buffer
        self.lock = threading.Lock()
        self.gets = {}       # path: GETs seen
        self.gates = {}      # path: [Event of each hold]
        self.cut = {}        # path: True once a release cut its response
        self.sent = {}       # path: body bytes its first GET has sent
        self.methods = []    # (method, path) of every request, in order
        self.origin = origin_factory(self.script)
        self.port = self.origin.port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def body(self, path, number=1):
        """The body of the number-th GET of path."""
        if self.versions and number > 1:
            return body_of("%s#%d" % (path, number), self.size)
        return body_of(path, self.size)

    def release(self, path, cut=False):
        """Lets the first GET of path go on from its next hold."""
        gates = self._gates(path)
        with self.lock:
            if cut:
                self.cut[path] = True
            waiting = [gate for gate in gates if not gate.is_set()]
        if waiting:
            waiting[0].set()

    def _gates(self, path):
        with self.lock:
            return self.gates.setdefault(path, [threading.Event() for _ in self.holds])

    def script(self, request, client):
        # A held answer waits for the test, and a proxy that reads no
        # further leaves its sends waiting as long.
        client.settimeout(CLIENT_BOUND)
        line = request.split(b"\r\n", 1)[0].decode()
        method, target = line.split(" ")[:2]
        path = target if target.startswith("/") else "/" + target.split("/", 3)[3]
        with self.lock:
            self.methods.append((method, path))
            first = method == "GET" and self.gets.get(path, 0) == 0
            if method == "GET":
                self.gets[path] = self.gets.get(path, 0) + 1
            number = self.gets.get(path, 0)
        if method != "GET":
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nposted")
            return None
        if first and self.send_buffer:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.send_buffer)
        body = self.body(path, number)
        chunked = path.startswith("/chunked/")
        until_close = path.startswith("/close/")
        framing = (b"Transfer-Encoding: chunked\r\n" if chunked
                   else b"Connection: close\r\n" if until_close
                   else b"Content-Length: %d\r\n" % len(body))
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                       b"Content-Type: application/octet-stream\r\n" + framing + b"\r\n")

        def send(data):
            for at in range(0, len(data), self.piece):
                piece = data[at:at + self.piece]
                client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                if first:
                    with self.lock:
                        self.sent[path] = self.sent.get(path, 0) + len(piece)
                    time.sleep(self.pause)

        if not first:
            send(body)
        else:
            at = 0
            for hold, gate in zip(self.holds, self._gates(path)):
                send(body[at:hold])
                at = hold
                gate.wait(CLIENT_BOUND)
                if self.cut.get(path):
                    return "close"
            send(body[at:])
        if until_close:
            return "close"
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
                                for line in native_lines(proxy)))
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
        received = read_to_close(client, received)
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
