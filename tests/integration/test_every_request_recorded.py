"""Every request read from a client has its record in both access logs,
through the real daemon, however its road ended.

A request whose client abandons it: an upload declared by its length or
sent in chunks, within the upload buffer (read whole before it goes
anywhere) or beyond it (streamed to an origin that refuses it at once and
reads on, as nginx does), whose client stops after five bytes of its body
- and then stays silent until the I/O time-out, closes its connection, or
resets it. No answer can follow: the client gets none, and the request is
recorded with no byte sent and the status that says what happened (408 for
a client silent for the time-out, 499 for one that went away), and the
error log has its "request:" line. A stop that cuts such an upload records
it too (503), and so is a request whose client resets while its origin is
slow to answer (499).

Answers of the proxy's own that no stage recorded where it gave them - a
redirect rule's 302, a request program's answer in the origin's place, the
page of a URL command - are recorded with what the client got."""
import signal
import socket
import struct
import threading
import time

import pytest

from conftest import WAIT_BOUND, read_text, wait_for
from test_external import external_section, script
from test_redirect import redirect_rule
from test_relay_duties import REFUSAL, HastyOrigin
from test_request_road import extended_lines, native_lines, origin_factory  # noqa: F401
from test_request_road import parse_native

IO_TIMEOUT = 3
UPLOAD_BUFFER = "1M"
START = b"hello"

# Framing and declared size: within the upload buffer, beyond it, and
# beyond 4 GiB (a length only: a chunk that large is refused as broken).
BODIES = {
    "length within": ("length", 5000),
    "length beyond": ("length", 2000000),
    "length beyond 4 GiB": ("length", 2 ** 32 + 5),
    "chunked within": ("chunked", 5000),
    "chunked beyond": ("chunked", 2000000),
}

# How the client abandons its upload, and the status its record then has.
ABANDONED = {"silent": "408", "closes": "499", "resets": "499"}


def upload_start(port, framing, size):
    """The head of a POST of `size` bytes to the origin on `port`, and the
    first five bytes of its body (in a chunk of that size when chunked)."""
    url = "http://127.0.0.1:%d/upload" % port
    frame = (b"Content-Length: %d\r\n" % size if framing == "length"
             else b"Transfer-Encoding: chunked\r\n")
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n"
            b"%s\r\n" % (url.encode(), port, frame))
    body = START if framing == "length" else b"%x\r\n%s" % (size, START)
    return url, head + body


def reset(sock):
    """Closes with a reset (SO_LINGER 0), as a client that breaks off does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def received_until_close(client):
    """What the proxy sent the client until it closed the connection."""
    data = b""
    client.settimeout(WAIT_BOUND * 2)
    try:
        while True:
            piece = client.recv(65536)
            if not piece:
                return data
            data += piece
    except ConnectionResetError:
        return data


def client_lines(lines, url):
    """The records of `url` that the test's client made (the prefetcher
    makes records of its own)."""
    return [line for line in lines if url in line and line.split(" ")[2] == "127.0.0.1"]


def record_of(proxy, url, method="POST"):
    """The one native and the one extended record of `url`, once both are
    written (the extended one as its "method url" status size fields)."""
    assert wait_for(lambda: client_lines(native_lines(proxy), url) and
                    client_lines(extended_lines(proxy), url)), \
        read_text(proxy.access_log) + proxy.log()[-3000:]
    natives = [parse_native(line) for line in client_lines(native_lines(proxy), url)]
    extendeds = [line.split('"%s %s" ' % (method, url), 1)[1].split(" ")[:2]
                 for line in client_lines(extended_lines(proxy), url)]
    assert len(natives) == 1 and len(extendeds) == 1, (natives, extendeds)
    return natives[0], extendeds[0]


def request_lines(proxy, url):
    """The error log's lines that name `url`, without their time and thread."""
    return [line.split("] ", 1)[1] for line in proxy.log().splitlines() if url in line]


@pytest.mark.parametrize("abandoned", list(ABANDONED))
@pytest.mark.parametrize("body", list(BODIES))
def test_an_abandoned_upload_has_its_record(proxy_factory, body, abandoned):
    framing, size = BODIES[body]
    origin = HastyOrigin(REFUSAL, "drain")
    try:
        proxy = proxy_factory(timeout=IO_TIMEOUT, maxupload=UPLOAD_BUFFER)
        url, sent = upload_start(origin.port, framing, size)
        streamed = size > 1024 * 1024
        client = proxy.connect(timeout=WAIT_BOUND)
        try:
            client.sendall(sent)
            if streamed:
                # Under way: the origin has the request (and has refused it).
                assert wait_for(lambda: len(origin.heads) == 1)
            if abandoned == "silent":
                began = time.monotonic()
                assert received_until_close(client) == b""
                assert time.monotonic() - began >= IO_TIMEOUT - 0.5
            elif abandoned == "resets":
                reset(client)
        finally:
            client.close()
        status = ABANDONED[abandoned]
        native, extended = record_of(proxy, url)
        assert (native["status"], native["size"], native["method"]) == (status, "0", "POST"), \
            native
        assert extended == [status, "0"], extended
        said = ("its client sent nothing more of it for %d seconds" % IO_TIMEOUT
                if abandoned == "silent" else "its client went away")
        assert wait_for(lambda: request_lines(proxy, url) ==
                        ["request: POST %s: no answer: %s" % (url, said)]), \
            proxy.log()[-3000:]
        # Beyond the buffer the request went upstream as it came; within it
        # nothing of it went anywhere.
        assert [head.split(b"\r\n")[0] for head in origin.heads] == (
            [b"POST /upload HTTP/1.1"] if streamed else [])
    finally:
        origin.stop()


# A client that goes away (resets its connection) while its origin takes
# its time to answer gets nothing, no page in particular, and its request is
# recorded as its client's: 499, nothing sent, with its "request:" line -
# never as an origin that could not be reached. The origin answers only
# once the record is written, whenever that is: the order is the test's.
# name -> (method, the body after the header, the origin's interim answer)
CLIENT_LEAVES = {
    "GET": (b"GET", b"", b""),
    "POST with its body": (b"POST", b"Content-Length: 5\r\n\r\nhello", b""),
    "GET after an interim answer": (b"GET", b"", b"HTTP/1.1 103 Early Hints\r\n"
                                                 b"Link: </style.css>; rel=preload\r\n\r\n"),
}


@pytest.mark.parametrize("leaves", list(CLIENT_LEAVES))
def test_a_client_that_resets_while_its_origin_is_slow_is_recorded_as_gone(
        proxy_factory, origin_factory, leaves):  # noqa: F811
    method, body, interim = CLIENT_LEAVES[leaves]
    answer = threading.Event()

    def script(request, client):
        if interim:
            client.sendall(interim)
        answer.wait(WAIT_BOUND * 2)
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    origin = origin_factory(script)
    try:
        proxy = proxy_factory(timeout=60)
        url = "http://127.0.0.1:%d/slow" % origin.port
        client = proxy.connect(timeout=WAIT_BOUND)
        try:
            client.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
                           % (method, url.encode(), origin.port, body or b"\r\n"))
            assert wait_for(lambda: len(origin.requests) == 1)
            if interim:
                # The interim answer went on: the final one is awaited.
                received = b""
                while not received.endswith(b"\r\n\r\n"):
                    piece = client.recv(65536)
                    assert piece, received
                    received += piece
                assert received.startswith(b"HTTP/1.1 103 "), received
            reset(client)
        finally:
            client.close()
        native, extended = record_of(proxy, url, method.decode())
        assert (native["status"], native["size"]) == ("499", "0"), native
        assert extended == ["499", "0"], extended
        assert wait_for(lambda: request_lines(proxy, url) ==
                        ["request: %s %s: no answer: its client went away" % (method.decode(),
                                                                             url)]), \
            proxy.log()[-3000:]
        log = proxy.log()
        # No page went to it, none failed to go, and no origin was blamed.
        assert "failed to send" not in log and "Bad response" not in log, log[-3000:]
    finally:
        answer.set()


# A stop cuts an upload still under way once its grace (3 s) is over: its
# client gets no answer, and its record is written before the daemon ends.
@pytest.mark.parametrize("body", ["length beyond", "chunked beyond"])
def test_an_upload_the_stop_cuts_has_its_record(proxy_factory, body):
    framing, size = BODIES[body]
    origin = HastyOrigin(REFUSAL, "drain")
    try:
        proxy = proxy_factory(timeout=60, maxupload=UPLOAD_BUFFER)
        url, sent = upload_start(origin.port, framing, size)
        with proxy.connect(timeout=WAIT_BOUND) as client:
            client.sendall(sent)
            assert wait_for(lambda: len(origin.heads) == 1)
            proxy.signal(signal.SIGTERM)
            assert proxy.wait() == 0
            assert received_until_close(client) == b""
        native = [parse_native(line) for line in native_lines(proxy) if url in line]
        assert [(r["status"], r["size"]) for r in native] == [("503", "0")], \
            read_text(proxy.access_log)
        assert request_lines(proxy, url) == ["request: POST %s: no answer: the stop cut it" % url]
    finally:
        origin.stop()


# Answers of the proxy's own given where no record was written: the URL the
# client asks (the origin's port for {port}), the section that answers it,
# the URL its record names and the status the client gets.
OWN_ANSWERS = {
    "redirect rule": ("http://old.test/a", "redirect", "http://old.test:80/a", "302"),
    "request program": ("http://127.0.0.1:{port}/refused", "program",
                        "http://127.0.0.1:{port}/refused", "403"),
    "URL command page": ("http://xx--prefetch.127.0.0.1:{port}/file", "",
                         "http://127.0.0.1:{port}/file", "404"),
}


@pytest.mark.parametrize("answer", list(OWN_ANSWERS))
def test_an_answer_of_the_proxys_own_has_its_record(proxy_factory, origin_factory,  # noqa: F811
                                                    workdir, answer):
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin"))
    asked, section, recorded, status = (text.replace("{port}", str(origin.port))
                                        for text in OWN_ANSWERS[answer])
    refuse = script(workdir, "refuse.sh", """
if head -n 1 | grep -q /refused; then
  printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/html\\r\\n\\r\\n<p>refused by program</p>'
  exit 0
fi
exit 1
""")
    extra = {"redirect": "<redirect><enabled>true</enabled>%s</redirect>" % redirect_rule(
                 r"^http://old\.test/(.*)", "http://127.0.0.1:%d/new/$1" % origin.port),
             "program": external_section((refuse, "request", "false", "request")),
             "": ""}[section]
    proxy = proxy_factory(extra_sections=extra)
    with proxy.connect(timeout=WAIT_BOUND) as client:
        client.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                       % asked.encode())
        received = received_until_close(client)
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %s " % status.encode()), received[:300]
    native, extended = record_of(proxy, recorded, "GET")
    assert (native["status"], native["size"]) == (status, str(len(body))), native
    assert extended == [status, str(len(body))], extended
    assert origin.requests == []
    # An answer came: no line says otherwise.
    assert "no answer" not in proxy.log()
