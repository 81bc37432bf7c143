"""What a burst of coded bodies costs the daemon's memory, seen from
outside: the decoded output held for examination stays within its bound,
the memory of a burst is handed back when it ends, and a body that finds no
room within the bound in time is refused (503, logged once with its URL),
never passed on unread, while the bodies being examined go on."""
import gzip
import os
import socket
import threading
import time

from conftest import SANITIZED, wait_for
from test_antivirus_daemons import FakeDaemon, read_until, sophie_section
from test_body_readings import rss_mib
from test_request_road import origin_factory  # noqa: F401 (fixture)
from test_url_command_pages import keywords

MIB = 1 << 20
# The decoded output all bodies may hold at once, each body's share (its
# download buffer), and how long a body waits for room before it is
# refused (core/output_hold.h, core/decode_memory.h).
HOLD_BOUND = 128 * MIB
BODY_SHARE = 8 * MIB
ROOM_WAIT = 30


def fetch(proxy, url, timeout=180):
    """(status, body length) of one GET through the proxy, read to the
    connection's close."""
    request = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % url.encode()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(request)
        data = bytearray()
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            data += piece
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), len(body)


def coded_origin(origin_factory, bodies):  # noqa: F811
    """An origin answering each path of `bodies` with its gzip-coded bytes."""
    def script(request, client):
        path = request.split(b" ", 2)[1].decode()
        coded = bodies[path]
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(coded), coded))

    return origin_factory(script)


def test_memory_of_a_burst_of_bombs_is_bounded_and_handed_back(proxy_factory,
                                                                origin_factory):  # noqa: F811
    # 64 KiB of gzip that decode to 64 MiB of zeros, far past the 8 MiB
    # download buffer: each client's body decodes to the buffer, whose text
    # the keyword rule reads.
    bomb = gzip.compress(bytes(64 * MIB), 9)
    page = gzip.compress(b"<p>a small page</p>")
    origin = coded_origin(origin_factory, {"/bomb": bomb, "/page": page})
    proxy = proxy_factory(maxdownload="8M", timeout=60,
                          extra_sections=keywords(10, ("gambling", "", "casino", 10)))
    pid = proxy.process.pid
    bomb_url = "http://127.0.0.1:%d/bomb" % origin.port
    assert fetch(proxy, "http://127.0.0.1:%d/page" % origin.port)[0] == 200
    assert fetch(proxy, bomb_url) == (200, len(bomb))
    idle = rss_mib(pid)

    refusal = ("[IP:127.0.0.1] no room for the decoded body within the bound in time, "
               "refused: %s" % bomb_url)
    peak = [idle]
    for _ in range(3):
        statuses = []
        refused_before = proxy.log().count(refusal)

        def timed_fetch():
            began = time.monotonic()
            statuses.append(fetch(proxy, bomb_url) + (time.monotonic() - began,))
        bursting = threading.Event()

        def watch():
            while not bursting.is_set():
                peak[0] = max(peak[0], rss_mib(pid))
                bursting.wait(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        clients = [threading.Thread(target=timed_fetch) for _ in range(60)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        bursting.set()
        watcher.join()
        # Each one answered as it came, its first 8 MiB examined; on a
        # machine too slow to examine the burst within the wait for room
        # (a sanitized daemon at half speed), a body that waited for it that
        # long is refused, and says so. None is refused without its wait,
        # and the bound's worth is examined at once.
        whole = [answer for answer in statuses if answer[:2] == (200, len(bomb))]
        refused = [answer for answer in statuses if answer[0] == 503]
        assert len(whole) + len(refused) == 60, statuses
        assert len(whole) >= HOLD_BOUND // BODY_SHARE, statuses
        assert all(took >= ROOM_WAIT - 0.5 for _, _, took in refused), refused
        assert wait_for(lambda: proxy.log().count(refusal) - refused_before == len(refused), 5), \
            (len(refused), proxy.log().count(refusal) - refused_before)
    if not SANITIZED:
        # Sixty bodies of 8 MiB decoded at once would take 480 MiB, and
        # their texts as much again: the decoded output held stays within
        # 128 MiB, the decoders' windows within as much again.
        assert peak[0] - idle < 400, (idle, peak[0])
        # And the burst's memory goes back: within seconds, where the
        # allocator's arenas used to keep hundreds of MiB for good.
        assert wait_for(lambda: rss_mib(pid) < idle + 64, timeout=60), (idle, rss_mib(pid))


def test_a_body_that_finds_no_room_is_refused_and_those_held_go_on(proxy_factory, workdir,
                                                                   origin_factory):  # noqa: F811
    # Two bodies that decode to 48 MiB each, held for examination by a
    # scanner that answers only when told, hold three quarters of the bound
    # (128 MiB); a third finds no room for its 48 MiB, waits for it and is
    # refused once its wait is over (30 s).
    line = b"<p>" + b"lorem ipsum dolor sit amet " * 30 + b"</p>\n"
    clear = line * (48 * MIB // len(line))
    coded = gzip.compress(clear, 1)
    origin = coded_origin(origin_factory, {"/held/1": coded, "/held/2": coded,
                                           "/refused": coded, "/after": coded})
    answer = threading.Event()
    scanned = []

    def handle(daemon, connection):
        request = read_until(connection, b"\n")
        if request is None:
            return
        scanned.append(os.path.getsize(request[:-1].decode()))
        answer.wait(180)
        connection.sendall(b"0\n")

    scanner = FakeDaemon(handle, path=os.path.join(workdir, "sophie.sock"))
    try:
        proxy = proxy_factory(maxdownload="64M", timeout=180, tempdir=workdir,
                              extra_sections=sophie_section(path=scanner.listener.getsockname()))
        url = "http://127.0.0.1:%d%%s" % origin.port
        results = {}

        def get(path):
            results[path] = fetch(proxy, url % path)

        held = [threading.Thread(target=get, args=("/held/%d" % n,)) for n in (1, 2)]
        for thread in held:
            thread.start()
        assert wait_for(lambda: len(scanned) == 2, timeout=120), scanned
        assert scanned == [len(clear)] * 2

        get("/refused")
        assert results["/refused"][0] == 503
        refusal = ("[IP:127.0.0.1] no room for the decoded body within the bound in time, "
                   "refused: %s" % (url % "/refused"))
        assert proxy.log().count(refusal) == 1, proxy.log()
        assert len(scanned) == 2

        # The bodies examined meanwhile are passed on whole, and then the
        # room they held is there again.
        answer.set()
        for thread in held:
            thread.join(180)
        assert results["/held/1"] == results["/held/2"] == (200, len(clear))
        get("/after")
        assert results["/after"] == (200, len(clear))
    finally:
        answer.set()
        scanner.stop()
