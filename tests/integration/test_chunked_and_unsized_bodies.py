"""Bodies whose size is not declared, through the real daemon: chunked
request bodies reach the request checks (ICAP REQMOD) and count against the
upload quota like bodies with a length; chunked and close-delimited
downloads larger than the download buffer pass a real clamd's rule
unexamined but whole, with one line saying so; a download cut by the quota
never looks complete; and chunk sizes that are not plain hexadecimal, and
trailer lines that are no field lines, are refused without the bytes after
them ever being read as a request or a response - a request's trailer line
longer than a line may be with 431, recorded and logged as such."""
import os
import socket
import subprocess
import threading

import pytest

from conftest import HttpReader, read_text, wait_for
from loopback_peer import LoopbackPeer
from test_clamav import CLEAN, INFECTED, MARKER, VIRUS, clamav_section, clamd  # noqa: F401
from test_ftp import COMMON, ftp_section, scripted  # noqa: F401 (fixture)
from test_external import external_section, script
from test_icap import NO_CHANGE, icap_factory, icap_section  # noqa: F401 (fixture)
from test_limits import limits
from test_quorvelin import filter_proxy  # noqa: F401 (fixture)
from test_request_road import extended_lines, native_lines, origin_factory  # noqa: F401
from test_request_road import parse_native
from test_url_command_pages import keywords


def body_of(size):
    return bytes(65 + (i * 7) % 26 for i in range(size))


def chunked(body, piece=1000):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece)) + b"0\r\n\r\n"


class UploadOrigin(LoopbackPeer):
    """An origin that reads each request body in its own framing (length or
    chunks), keeps (framing, body, whole) for every request and answers "ok";
    a body that ends early is kept as not whole."""

    def __init__(self):
        self.received = []
        LoopbackPeer.__init__(self)

    def handle(self, client):
        client.settimeout(20)
        pending = [b""]

        def more():
            data = client.recv(65536)
            if not data:
                raise EOFError
            pending[0] += data

        def take(count):
            while len(pending[0]) < count:
                more()
            data, pending[0] = pending[0][:count], pending[0][count:]
            return data

        def line():
            while b"\r\n" not in pending[0]:
                more()
            text, pending[0] = pending[0].split(b"\r\n", 1)
            return text

        framing, body = "none", b""
        try:
            while b"\r\n\r\n" not in pending[0]:
                more()
            head, pending[0] = pending[0].split(b"\r\n\r\n", 1)
            fields = {}
            for field in head.split(b"\r\n")[1:]:
                name, _, value = field.partition(b":")
                fields[name.strip().lower()] = value.strip()
            if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
                framing = "chunked"
                while True:
                    size = int(line().split(b";")[0], 16)
                    if size == 0:
                        while line():
                            pass
                        break
                    body += take(size)
                    if take(2) != b"\r\n":
                        raise ValueError("chunk not followed by its line end")
            elif b"content-length" in fields:
                framing = "length"
                body = take(int(fields[b"content-length"]))
            self.received.append((framing, body, True))
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        except (EOFError, OSError, ValueError):
            self.received.append((framing, body, False))
        finally:
            client.close()


@pytest.fixture
def upload_origin():
    origin = UploadOrigin()
    yield origin
    origin.stop()


def post(proxy, origin, framing, body):
    """Sends a POST in the given framing (the body from a thread of its own,
    since the proxy may answer before it has read it all); returns what the
    client received up to the close, or a reset."""
    url = b"http://127.0.0.1:%d/upload" % origin.port
    head = b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (url, origin.port)
    if framing == "chunked":
        head += b"Transfer-Encoding: chunked\r\n\r\n"
        data = chunked(body)
    else:
        head += b"Content-Length: %d\r\n\r\n" % len(body)
        data = body
    answer = b""
    with proxy.connect(timeout=20) as s:
        s.sendall(head)

        def send_body():
            try:
                s.sendall(data)
            except OSError:
                pass
        sender = threading.Thread(target=send_body, daemon=True)
        sender.start()
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
        except (ConnectionResetError, socket.timeout):
            answer += b"<reset>"
        sender.join(20)
    return answer


# ---------------------------------------------------------------------------
# A chunked upload reaches the request checks whole, as one with a length
# does; one larger than the upload buffer streams, and the check says it did
# not see it.

@pytest.mark.parametrize("framing,size,seen", [
    ("chunked", 1, True), ("chunked", 5000, True), ("chunked", 65536, True),
    ("chunked", 200000, False), ("length", 5000, True), ("length", 200000, False),
])
def test_upload_reaches_icap_reqmod_whole(proxy_factory, icap_factory, upload_origin,  # noqa: F811
                                          framing, size, seen):
    icap = icap_factory(lambda method, headers, body: NO_CHANGE)
    proxy = proxy_factory(extra_sections=icap_section(icap.port, "reqmod", "/scan"),
                          maxupload="64K")
    body = body_of(size)
    answer = post(proxy, upload_origin, framing, body)
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"\r\n\r\nok"), answer[:300]
    assert wait_for(lambda: len(icap.requests) == 1, 30)
    method, _, examined = icap.requests[0]
    assert method == "REQMOD"
    assert examined == (body if seen else b"")
    assert wait_for(lambda: len(upload_origin.received) == 1, 30)
    # A buffered body goes upstream with its length; a streamed one in its
    # own framing: whole either way.
    assert upload_origin.received[0] == ("length" if seen else framing, body, True)
    line = "ICAP: body passed unexamined (too large): http://127.0.0.1:%d/upload" % upload_origin.port
    assert proxy.log().count(line) == (0 if seen else 1), proxy.log()


POST_BODY_RULE = ("<rewrite><enabled>true</enabled><rules><enabled>true</enabled><comment>"
                  "</comment><profiles></profiles><mime_type></mime_type>"
                  "<pattern>password=\\w+</pattern><replacement>password=***</replacement>"
                  "<targets>post_body</targets></rules></rewrite>")


@pytest.mark.parametrize("framing,size,seen", [
    ("chunked", 5000, True), ("chunked", 200000, False), ("length", 5000, True),
])
def test_upload_reaches_the_post_body_rewrite(proxy_factory, upload_origin, framing, size, seen):
    proxy = proxy_factory(extra_sections=POST_BODY_RULE, maxupload="64K")
    body = b"password=hunter2&" + body_of(size)
    answer = post(proxy, upload_origin, framing, body)
    assert answer.endswith(b"\r\n\r\nok"), answer[:300]
    assert wait_for(lambda: len(upload_origin.received) == 1, 30)
    _, got, whole = upload_origin.received[0]
    assert whole
    assert got == (body.replace(b"hunter2", b"***") if seen else body)
    line = "rewrite: body passed unexamined (too large): http://127.0.0.1:%d/upload" % (
        upload_origin.port)
    assert proxy.log().count(line) == (0 if seen else 1), proxy.log()


@pytest.mark.parametrize("framing,size,seen", [
    ("chunked", 5000, True), ("chunked", 200000, False), ("length", 5000, True),
])
def test_upload_reaches_the_external_request_program(proxy_factory, upload_origin, workdir,
                                                     framing, size, seen):
    # The program keeps what it was given, and changes nothing.
    program = script(workdir, "keep.sh", "cat > %s/seen\nexit 1\n" % workdir)
    proxy = proxy_factory(extra_sections=external_section((program, "request", "false", "request")),
                          maxupload="64K")
    body = body_of(size)
    answer = post(proxy, upload_origin, framing, body)
    assert answer.endswith(b"\r\n\r\nok"), answer[:300]
    with open(os.path.join(workdir, "seen"), "rb") as f:
        given = f.read()
    assert given.startswith(b"POST http://127.0.0.1:%d/upload " % upload_origin.port)
    assert given.endswith(b"\r\n\r\n" + body) == seen
    assert wait_for(lambda: len(upload_origin.received) == 1, 30)
    assert upload_origin.received[0][1:] == (body, True)
    line = "external: body passed unexamined (too large): http://127.0.0.1:%d/upload" % (
        upload_origin.port)
    assert proxy.log().count(line) == (0 if seen else 1), proxy.log()


# ---------------------------------------------------------------------------
# The upload quota weighs chunked bodies as it weighs bodies with a length:
# refused when buffered, cut when streamed, and never passed whole.

@pytest.mark.parametrize("framing,size,quota,outcome", [
    ("length", 5000, 50000, "passes"),
    ("length", 60000, 50000, "refused"),
    ("length", 100000, 150000, "passes"),
    ("length", 200000, 150000, "refused"),
    ("length", 5000, 1000, "refused"),
    ("chunked", 5000, 50000, "passes"),
    ("chunked", 60000, 50000, "refused"),
    ("chunked", 100000, 150000, "passes"),
    ("chunked", 200000, 150000, "cut"),
    ("chunked", 5000, 1000, "refused"),
    ("chunked", 200000, 1000, "cut"),
], ids=lambda value: str(value))
def test_upload_quota_refuses_or_cuts_every_framing(proxy_factory, upload_origin, framing, size,
                                                    quota, outcome):
    proxy = proxy_factory(extra_sections=limits(upload_limit=str(quota)), maxupload="64K")
    body = body_of(size)
    answer = post(proxy, upload_origin, framing, body)
    page = b"<title>Upload transfer limit exceeded</title>"
    if outcome == "passes":
        assert answer.endswith(b"\r\n\r\nok"), answer[:300]
        assert wait_for(lambda: len(upload_origin.received) == 1, 30)
        assert upload_origin.received[0][1:] == (body, True)
        return
    assert not answer.endswith(b"\r\n\r\nok"), answer[:300]
    if outcome == "refused":
        # Nothing of the body went upstream. A body left unread on the
        # socket (beyond the upload buffer) may reset the page away.
        assert page in answer or (size > 65536 and answer.endswith(b"<reset>")), answer[:300]
        assert upload_origin.received == []
    else:
        # Streamed: the chunks that fitted went, the last chunk never did.
        assert page in answer or answer.endswith(b"<reset>"), answer[:300]
        assert wait_for(lambda: len(upload_origin.received) == 1, 30)
        framing_seen, got, whole = upload_origin.received[0]
        assert (framing_seen, whole) == ("chunked", False)
        assert len(got) <= quota and body.startswith(got)
    assert wait_for(lambda: len(native_lines(proxy)) == 1, 10), read_text(proxy.access_log)
    record = parse_native(native_lines(proxy)[0])
    assert (record["cache"], record["status"]) == ("TCP_DENIED", "403")


def test_chunked_uploads_count_towards_the_quota(proxy_factory):
    """What a chunked body carried, streamed or buffered, is taken off the
    quota for the next request of the window."""
    proxy = proxy_factory(extra_sections=limits(upload_limit="150000"), maxupload="64K")
    # 100000 streamed leave 50000: 60000 buffered do not fit, 40000 do; the
    # 10000 left then take 10000 bytes and not one more.
    for size, passes in [(100000, True), (60000, False), (40000, True), (10001, False),
                         (10000, True)]:
        origin = UploadOrigin()
        try:
            answer = post(proxy, origin, "chunked", body_of(size))
            assert answer.endswith(b"\r\n\r\nok") == passes, (size, answer[:300])
        finally:
            origin.stop()


# ---------------------------------------------------------------------------
# Downloads without a length through a real clamd: scanned while they fit
# the buffer; beyond it relayed whole, unexamined, and said so once.

BIG = 5 * 1024 * 1024


def serve(framing, body, lines=b""):
    """A script answering 200 with the body in the framing, the further
    header `lines` (each ending with CRLF) after its Content-Type."""
    head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + lines

    def script(request, client):
        if framing == "chunked":
            client.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
            for start in range(0, len(body), 65536):
                piece = body[start:start + 65536]
                client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            client.sendall(b"0\r\n\r\n")
            return None
        if framing == "length":
            client.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
            return None
        client.sendall(head + b"Connection: close\r\n\r\n" + body)
        return "close"
    return script


def curl_get(proxy, url):
    return subprocess.run(["curl", "-sS", "--max-time", "60", "-x",
                           "http://127.0.0.1:%d" % proxy.port, "-o", "-", "-D", "/dev/stderr",
                           url], capture_output=True, timeout=90)


@pytest.mark.parametrize("framing", ["chunked", "until close", "length"])
@pytest.mark.parametrize("name,body,blocked", [
    ("small clean", CLEAN, False),
    ("small infected", INFECTED, True),
    ("5 MiB clean", bytes((i * 31 + 7) % 251 for i in range(BIG)), False),
], ids=["small clean", "small infected", "5 MiB clean"])
def test_download_without_length_through_the_scanner(proxy_factory, origin_factory,  # noqa: F811
                                                     clamd, framing, name, body, blocked):
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path), maxdownload="1M")
    origin = origin_factory(serve(framing, body))
    url = "http://127.0.0.1:%d/file" % origin.port
    result = curl_get(proxy, url)
    assert result.returncode == 0, result.stderr[-500:]
    if blocked:
        assert MARKER not in result.stdout
        assert b"ClamAV found the virus <b>%s</b>" % VIRUS.encode() in result.stdout
        return
    assert result.stdout == body, (len(result.stdout), len(body))
    line = "ClamAV: body passed unexamined (too large): %s" % url
    assert proxy.log().count(line) == (1 if len(body) > 1024 * 1024 else 0), proxy.log()[-2000:]
    assert "body exceeds the buffer limit" not in proxy.log()
    assert wait_for(lambda: len(native_lines(proxy)) == 1, 10)
    record = parse_native(native_lines(proxy)[0])
    assert (record["status"], record["size"]) == ("200", str(len(body)))


# Every other body check: the same body beyond the buffer arrives whole, and
# the check says once that it did not see it.
UNSIZED_CHECKS = {
    "ICAP": lambda workdir, icap_factory: icap_section(
        icap_factory(lambda method, headers, body: NO_CHANGE).port, "respmod", "/scan"),
    "keyword filter": lambda workdir, icap_factory: keywords(10, ("words", "", "casino", 6)),
    "rewrite": lambda workdir, icap_factory: (
        "<rewrite><enabled>true</enabled><rules><enabled>true</enabled><comment></comment>"
        "<profiles></profiles><mime_type></mime_type><pattern>secret</pattern>"
        "<replacement>x</replacement><targets>body</targets></rules></rewrite>"),
    "external": lambda workdir, icap_factory: external_section(
        (script(workdir, "keep.sh", "cat >/dev/null\nexit 1\n"), "response", "false",
         "response")),
    "image filter": None,
}


@pytest.mark.parametrize("framing", ["chunked", "until close"])
@pytest.mark.parametrize("check", list(UNSIZED_CHECKS))
def test_download_without_length_beyond_the_buffer_passes_every_check_whole(
        proxy_factory, filter_proxy, origin_factory, icap_factory, workdir, check,  # noqa: F811
        framing):
    if check == "image filter":
        proxy = filter_proxy()
    else:
        proxy = proxy_factory(extra_sections=UNSIZED_CHECKS[check](workdir, icap_factory),
                              maxdownload="1M")
    body = body_of(3 * 1024 * 1024)
    origin = origin_factory(serve(framing, body))
    url = "http://127.0.0.1:%d/file" % origin.port
    result = curl_get(proxy, url)
    assert result.returncode == 0, result.stderr[-500:]
    assert result.stdout == body, (len(result.stdout), len(body))
    lines = [line.split("warning: ", 1)[1] for line in proxy.log().splitlines()
             if "body passed unexamined" in line]
    assert lines == ["%s: body passed unexamined (too large): %s" % (check, url)]


# ---------------------------------------------------------------------------
# A download buffer of 0 holds no byte: no body is collected for the checks,
# whether it declares its length or not, and each says so; an empty body
# holds nothing to pass unexamined. The same for a file over FTP with a
# size or without.

@pytest.mark.parametrize("framing", ["chunked", "until close", "length", "ftp listed",
                                     "ftp unlisted"])
@pytest.mark.parametrize("name,body", [("infected", INFECTED), ("empty", b"")],
                         ids=["infected", "empty"])
def test_download_buffer_of_zero_collects_no_framing(proxy_factory, origin_factory,  # noqa: F811
                                                     scripted, clamd, framing, name, body):
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path) + ftp_section(),
                          maxdownload="0")
    if framing.startswith("ftp"):
        listing = b"-rw-r--r--    1 owner    group   %9d Jan 02  2020 listed.html\r\n" % len(body)
        server = scripted(COMMON, data=listing, file_data=body)
        url = "ftp://127.0.0.1:%d/%s.html" % (server.port, framing.split()[1])
    else:
        origin = origin_factory(serve(framing, body))
        url = "http://127.0.0.1:%d/file" % origin.port
    result = curl_get(proxy, url)
    assert result.returncode == 0, result.stderr[-500:]
    assert result.stdout == body, result.stdout[-300:]
    lines = [line.split("warning: ", 1)[1] for line in proxy.log().splitlines()
             if "body passed unexamined" in line]
    assert lines == (["ClamAV: body passed unexamined (too large): %s" % url] if body else [])


# ---------------------------------------------------------------------------
# The URL command "process" raises the buffer bound for every framing: a
# body over the download buffer is scanned whether it declares its length
# or not, and without the command none of them is.

@pytest.mark.parametrize("framing", ["chunked", "until close", "length"])
@pytest.mark.parametrize("command", ["", "xx--process."], ids=["plain", "process"])
def test_process_command_buffers_every_framing_alike(proxy_factory, origin_factory,  # noqa: F811
                                                     clamd, framing, command):
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path), maxdownload="64K")
    body = body_of(300000) + INFECTED
    origin = origin_factory(serve(framing, body))
    url = "http://%s127.0.0.1:%d/file" % (command, origin.port)
    result = curl_get(proxy, url)
    assert result.returncode == 0, result.stderr[-500:]
    lines = [line.split("warning: ", 1)[1] for line in proxy.log().splitlines()
             if "body passed unexamined" in line]
    if command:
        assert MARKER not in result.stdout
        assert b"ClamAV found the virus <b>%s</b>" % VIRUS.encode() in result.stdout
        assert lines == []
    else:
        assert result.stdout == body, (len(result.stdout), len(body))
        assert lines == ["ClamAV: body passed unexamined (too large): %s" % url]


# ---------------------------------------------------------------------------
# A download that runs out of the quota never looks complete: the page when
# nothing was sent yet (a body the scanner was to see), a failed transfer
# once the header is out (a body relayed as it comes).

@pytest.mark.parametrize("framing", ["chunked", "until close"])
@pytest.mark.parametrize("scanned", [False, True], ids=["relayed", "buffered for the scanner"])
def test_download_cut_by_the_quota_fails_visibly(proxy_factory, origin_factory, clamd,  # noqa: F811
                                                 framing, scanned):
    sections = limits(download_limit="100000")
    if scanned:
        sections += clamav_section(clamd.socket_path)
    proxy = proxy_factory(extra_sections=sections, maxdownload="1M")
    body = body_of(300000)
    origin = origin_factory(serve(framing, body))
    result = curl_get(proxy, "http://127.0.0.1:%d/file" % origin.port)
    if scanned:
        assert result.returncode == 0, result.stderr
        assert b"<title>Download transfer limit exceeded</title>" in result.stdout
        assert b"100000" in result.stdout
        assert wait_for(lambda: len(native_lines(proxy)) == 1, 10)
        record = parse_native(native_lines(proxy)[0])
        assert (record["cache"], record["status"]) == ("TCP_DENIED", "403")
    else:
        # curl: 18 for a chunked body without its end, 56 for a reset.
        assert result.returncode != 0, result.stderr
        assert result.stderr.startswith(b"HTTP/1.1 200")
        assert len(result.stdout) <= 100000 and body.startswith(result.stdout)


# ---------------------------------------------------------------------------
# A quota already spent before an answer without a length arrives: nothing
# of it has gone out, so the client gets the page, as for an answer whose
# length is over the quota; an empty answer still fits.

SPENT_QUOTA = 1000


def spend_then(then):
    """An origin script: /spend takes the whole quota with a declared
    length, every other path is answered by `then`."""
    spend = serve("length", body_of(SPENT_QUOTA))

    def script(request, client):
        if b" /spend " in request.split(b"\r\n")[0]:
            return spend(request, client)
        return then(request, client)
    return script


@pytest.mark.parametrize("road,framing", [
    ("http", "chunked"), ("http", "until close"), ("ftp", "unlisted"),
])
@pytest.mark.parametrize("body", [body_of(300000), b"\0", b""], ids=["300000", "1", "empty"])
def test_download_without_length_after_the_quota_is_spent(proxy_factory, origin_factory,  # noqa: F811
                                                          scripted, road, framing, body):
    proxy = proxy_factory(extra_sections=limits(download_limit=str(SPENT_QUOTA)) + ftp_section())
    origin = origin_factory(spend_then(serve(framing, body)))
    spent = curl_get(proxy, "http://127.0.0.1:%d/spend" % origin.port)
    assert spent.returncode == 0 and spent.stdout == body_of(SPENT_QUOTA), spent.stderr
    if road == "ftp":
        server = scripted(COMMON, data=FTP_LISTING, file_data=body)
        url = "ftp://127.0.0.1:%d/unlisted.bin" % server.port
    else:
        url = "http://127.0.0.1:%d/file" % origin.port
    result = curl_get(proxy, url)
    assert result.returncode == 0, result.stderr
    assert wait_for(lambda: len(native_lines(proxy)) == 2, 10), read_text(proxy.access_log)
    record = parse_native(native_lines(proxy)[1])
    if not body:
        assert result.stderr.startswith(b"HTTP/1.1 200") and result.stdout == b"", result
        assert (record["cache"], record["status"]) != ("TCP_DENIED", "403"), record
        return
    assert result.stderr.startswith(b"HTTP/1.1 403"), result.stderr
    assert b"<title>Download transfer limit exceeded</title>" in result.stdout
    assert body[:1000] not in result.stdout
    assert (record["cache"], record["status"]) == ("TCP_DENIED", "403")


# ---------------------------------------------------------------------------
# The same over FTP, for a file the server's listing does not show: its size
# is known only once it has all come.

FTP_LISTING = b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 other.txt\r\n"


@pytest.mark.parametrize("name,body,blocked", [
    ("small clean", CLEAN, False),
    ("small infected", INFECTED, True),
    ("5 MiB clean", bytes((i * 31 + 7) % 251 for i in range(BIG)), False),
], ids=["small clean", "small infected", "5 MiB clean"])
def test_ftp_download_without_size_through_the_scanner(proxy_factory, scripted, clamd,  # noqa: F811
                                                       name, body, blocked):
    server = scripted(COMMON, data=FTP_LISTING, file_data=body)
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path) + ftp_section(),
                          maxdownload="1M")
    url = "ftp://127.0.0.1:%d/unlisted.html" % server.port
    result = curl_get(proxy, url)
    assert result.returncode == 0, result.stderr[-500:]
    if blocked:
        assert MARKER not in result.stdout
        assert b"ClamAV found the virus <b>%s</b>" % VIRUS.encode() in result.stdout
        return
    assert result.stdout == body, (len(result.stdout), len(body))
    line = "ClamAV: body passed unexamined (too large): %s" % url
    assert proxy.log().count(line) == (1 if len(body) > 1024 * 1024 else 0), proxy.log()[-2000:]
    assert "body exceeds the buffer limit" not in proxy.log()


@pytest.mark.parametrize("scanned", [False, True], ids=["relayed", "buffered for the scanner"])
def test_ftp_download_without_size_cut_by_the_quota_fails_visibly(proxy_factory, scripted,  # noqa: F811
                                                                  clamd, scanned):
    sections = ftp_section() + limits(download_limit="100000")
    if scanned:
        sections += clamav_section(clamd.socket_path)
    proxy = proxy_factory(extra_sections=sections, maxdownload="1M")
    body = body_of(300000)
    server = scripted(COMMON, data=FTP_LISTING, file_data=body)
    result = curl_get(proxy, "ftp://127.0.0.1:%d/unlisted.bin" % server.port)
    if scanned:
        assert result.returncode == 0, result.stderr
        assert b"<title>Download transfer limit exceeded</title>" in result.stdout
        assert b"100000" in result.stdout
        assert wait_for(lambda: len(native_lines(proxy)) == 1, 10)
        record = parse_native(native_lines(proxy)[0])
        assert (record["cache"], record["status"]) == ("TCP_DENIED", "403")
    else:
        # The body ends with the connection: a reset, never a clean end.
        assert result.returncode != 0, result.stderr
        assert result.stderr.startswith(b"HTTP/1.1 200")
        assert len(result.stdout) <= 100000 and body.startswith(result.stdout)


# ---------------------------------------------------------------------------
# A chunk size that is not plain hexadecimal is a broken body on the
# response side too: never passed on as whole, and what follows it never
# read as a response - the upstream connection is not used again.

@pytest.mark.parametrize("size_line", [b"0x5", b"+5", b" 5", b"", b"5 x", b"-0"])
@pytest.mark.parametrize("scanned", [False, True], ids=["relayed", "buffered for the scanner"])
def test_response_chunk_size_not_hexadecimal_never_passes_as_whole(
        proxy_factory, origin_factory, clamd, size_line, scanned):  # noqa: F811
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path) if scanned else "")

    def script(request, client):
        if b" /second " in request.split(b"\r\n")[0]:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsecond ok")
            return None
        # A response waits behind the broken body on the same connection,
        # for a reader that would take what follows the break as the next
        # response.
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + size_line
                       + b"\r\nworld\r\n0\r\n\r\n"
                       b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled")
        return None

    origin = origin_factory(script)
    first = curl_get(proxy, "http://127.0.0.1:%d/first" % origin.port)
    if scanned:
        # Nothing went out before the body was whole: the page.
        assert first.stderr.startswith(b"HTTP/1.1 502"), first.stderr
        assert b"hello" not in first.stdout
    else:
        # The header went out: the body stops short, and curl sees it fail.
        assert first.returncode != 0 and first.stdout == b"hello", first
    second = curl_get(proxy, "http://127.0.0.1:%d/second" % origin.port)
    assert second.returncode == 0 and second.stdout == b"second ok", second
    assert origin.connections == 2


# ---------------------------------------------------------------------------
# The same for a trailer line that is no field line, behind a last chunk
# that lacks its empty line: what follows (a response waiting behind it)
# is never read as a field, nor as a response; the answer never passes as
# whole, and the connection is not used again. A response's trailer is read
# as its header is: field lines, blanks before the ':' and folded lines
# pass, and the body is whole.

SMUGGLED_RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled"
RESPONSE_TRAILERS = {
    "status line": (b"", False),
    "line without a colon": (b"no colon here\r\n", False),
    "name that is no token": (b"Bad<name>: v\r\n", False),
    "control byte": (b"Name: a\x01b\r\n", False),
    "fold with no field before it": (b" folded\r\n", False),
    "field lines": (b"Checksum: 1\r\nOther:\r\n\r\n", True),
    "blank before the colon": (b"Checksum : 1\r\n\r\n", True),
    "folded field": (b"Checksum: 1\r\n 2\r\n\r\n", True),
}


@pytest.mark.parametrize("trailer", list(RESPONSE_TRAILERS))
@pytest.mark.parametrize("scanned", [False, True], ids=["relayed", "buffered for the scanner"])
def test_response_trailer_line_that_is_no_field_never_passes_as_whole(
        proxy_factory, origin_factory, clamd, trailer, scanned):  # noqa: F811
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path) if scanned else "")
    lines, whole = RESPONSE_TRAILERS[trailer]

    def script(request, client):
        if b" /second " in request.split(b"\r\n")[0]:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsecond ok")
            return None
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + lines
                       + (b"" if whole else SMUGGLED_RESPONSE))
        return None

    origin = origin_factory(script)
    first = curl_get(proxy, "http://127.0.0.1:%d/first" % origin.port)
    if whole:
        assert first.returncode == 0 and first.stdout == b"hello", first
    elif scanned:
        # Nothing went out before the body was whole: the page.
        assert first.stderr.startswith(b"HTTP/1.1 502"), first.stderr
        assert b"hello" not in first.stdout
    else:
        # The header went out: the body stops short, and curl sees it fail.
        assert first.returncode != 0 and first.stdout == b"hello", first
    second = curl_get(proxy, "http://127.0.0.1:%d/second" % origin.port)
    assert second.returncode == 0 and second.stdout == b"second ok", second
    # A whole body leaves its connection for the next request.
    assert origin.connections == (1 if whole else 2)
    assert b"smuggled" not in first.stdout + second.stdout


# ---------------------------------------------------------------------------
# A chunk size that is not plain hexadecimal is a broken body: 400, the
# connection ends, and what follows is never read as another request.

SMUGGLED = b"GET http://127.0.0.1:%d/smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


# A size line longer than the longest line read (its extensions running
# on) is no size line either.
@pytest.mark.parametrize("size_line", [b"0x5", b"+5", b" 5", b"", b"5 x", b"-0",
                                       b"5;ext=" + b"e" * 70000],
                         ids=["0x5", "+5", " 5", "empty", "5 x", "-0", "5 with 70000 bytes more"])
@pytest.mark.parametrize("maxupload", ["1M", "1K"], ids=["buffered", "streamed"])
def test_chunk_size_not_hexadecimal_gets_400(proxy_factory, upload_origin, size_line, maxupload):
    proxy = proxy_factory(maxupload=maxupload)
    # Streamed: a first chunk beyond the upload buffer goes upstream before
    # the broken one comes.
    first = b"%x\r\n%s\r\n" % (2000, b"a" * 2000)
    request = (b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\n"
               b"Transfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n\r\n"
               % upload_origin.port + first + size_line + b"\r\nhello\r\n0\r\n\r\n"
               + SMUGGLED % upload_origin.port)
    with proxy.connect(timeout=20) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            # Refused before the rest of its line came: the answer is there.
            pass
        reader = HttpReader(s)
        answer = reader.response()
        assert answer is not None and answer[0].startswith("HTTP/1.1 400"), answer
        try:
            assert reader.closed()
        except ConnectionResetError:
            pass
    assert "request body with broken chunk framing" in proxy.log()
    assert "sent nothing more" not in proxy.log()
    assert wait_for(lambda: len(native_lines(proxy)) == 1), read_text(proxy.access_log)
    assert parse_native(native_lines(proxy)[0])["status"] == "400"
    if maxupload == "1M":
        assert upload_origin.received == []
    else:
        assert wait_for(lambda: len(upload_origin.received) == 1, 30)
        assert upload_origin.received[0] == ("chunked", b"a" * 2000, False)
    assert "/smuggled" not in read_text(proxy.access_log)
    assert "/smuggled" not in proxy.log()


# A trailer line that is no field line breaks a request body too: the
# request behind a last chunk that lacks its empty line is not taken for a
# trailer field. The client gets one answer, 400, and its record; the
# connection ends; the request behind it is neither forwarded nor recorded,
# and a body beyond the upload buffer never gets its last chunk upstream. A
# request's trailer holds field lines only (no blank before a ':', no
# folded line, as its header may not); with them the body is whole, and the
# request behind it is served. A field line longer than the longest line
# read (64 KiB) is answered as an over-long header line is: 431, recorded
# so, and logged as what it is - never as a client that fell silent.
LONGEST_LINE = 65536
REQUEST_TRAILERS = {
    "request line": (b"", 400),
    "line without a colon": (b"no colon here\r\n", 400),
    "blank before the colon": (b"Checksum : 1\r\n", 400),
    "folded field": (b"Checksum: 1\r\n 2\r\n", 400),
    "control byte": (b"Name: a\x01b\r\n", 400),
    "field line over the longest line": (b"Checksum: %s\r\n\r\n" % (b"c" * 70000), 431),
    "field lines": (b"Checksum: 1\r\nOther:\r\n\r\n", 200),
    "field line near the longest line": (b"Checksum: %s\r\n\r\n" % (b"c" * 65000), 200),
}
TRAILER_REFUSALS = {400: "request body with broken chunk framing",
                    431: "request body with a trailer line longer than %d characters refused"
                         % LONGEST_LINE}


@pytest.mark.parametrize("trailer", list(REQUEST_TRAILERS))
@pytest.mark.parametrize("maxupload", ["1M", "1K"], ids=["buffered", "streamed"])
def test_request_trailer_line_that_is_no_field_is_refused(proxy_factory, upload_origin, trailer,
                                                          maxupload):
    proxy = proxy_factory(maxupload=maxupload)
    lines, status = REQUEST_TRAILERS[trailer]
    whole = status == 200
    url = "http://127.0.0.1:%d/upload" % upload_origin.port
    first = b"%x\r\n%s\r\n" % (2000, b"a" * 2000)
    request = (b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
               b"Proxy-Connection: keep-alive\r\n\r\n" % url.encode()
               + first + b"0\r\n" + lines + SMUGGLED % upload_origin.port)
    with proxy.connect(timeout=20) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            # Refused before the rest of its line came: the answer is there.
            pass
        reader = HttpReader(s)
        answers = [reader.response()]
        if whole:
            answers.append(reader.response())
        else:
            try:
                assert reader.closed()
            except ConnectionResetError:
                pass
    smuggled = "http://127.0.0.1:%d/smuggled" % upload_origin.port
    assert wait_for(lambda: len(native_lines(proxy)) == (2 if whole else 1)), \
        read_text(proxy.access_log)
    records = [parse_native(line) for line in native_lines(proxy)]
    if whole:
        assert [answer[0] for answer in answers] == ["HTTP/1.1 200 OK"] * 2, answers
        assert wait_for(lambda: len(upload_origin.received) == 2)
        assert upload_origin.received[0][1:] == (b"a" * 2000, True)
        assert [(r["method"], r["url"]) for r in records] == [("POST", url), ("GET", smuggled)]
        return
    assert answers[0] is not None and answers[0][0].startswith("HTTP/1.1 %d " % status), answers
    assert TRAILER_REFUSALS[status] in proxy.log()
    assert "sent nothing more" not in proxy.log()
    assert [(r["status"], r["method"], r["url"]) for r in records] == [(str(status), "POST", url)]
    extended = [line for line in extended_lines(proxy) if '"POST %s" ' % url in line]
    assert len(extended) == 1 and '"POST %s" %d ' % (url, status) in extended[0], extended
    if maxupload == "1M":
        assert upload_origin.received == []
    else:
        assert wait_for(lambda: len(upload_origin.received) == 1, 30)
        assert upload_origin.received[0] == ("chunked", b"a" * 2000, False)
    # One connection at most (the streamed body's): the origin never saw
    # the request behind it.
    assert upload_origin.connections == (0 if maxupload == "1M" else 1)
    assert "/smuggled" not in read_text(proxy.access_log)
    assert "/smuggled" not in proxy.log()
