"""What an attacker tries against the request road, through the real daemon
with raw sockets and scripted origins and parents: answers that slip extra
bytes into a kept-alive upstream connection, request bodies left unread
after an early answer, requests sent again after an upstream gave up,
challenges that echo the request body, the client's login travelling to a
parent, credentials that cannot be checked on a later request, client
names forged with X-Forwarded-For, control characters aimed at the error
log, compression bombs and request bodies with broken chunk framing."""
import gzip
import os
import socket
import time
import zlib

import pytest

from conftest import HttpReader, config_text, read_text, wait_for
from test_ftp import ScriptedFtp, ftp_section
from test_parents import forward_section
from test_request_road import (extended_lines, get, native_lines, origin_factory, parse_native,  # noqa: F401
                               raw_exchange, silent_until_closed)

POISON = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOISONED"


def first_line(request):
    return request.split(b"\r\n", 1)[0]


# ---------------------------------------------------------------------------
# An upstream connection is reused only when its answer ended exactly at its
# framing.

@pytest.mark.parametrize("method,first", [
    (b"GET", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + POISON),
    (b"GET", b"HTTP/1.1 304 Not Modified\r\nContent-Length: %d\r\n\r\n" % len(POISON) + POISON),
    (b"GET", b"HTTP/1.1 204 No Content\r\n\r\n" + POISON),
    (b"HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(POISON) + POISON),
], ids=["second answer", "304 with a body", "204 with a body", "HEAD answered with a body"])
def test_bytes_after_an_answer_never_answer_another_client(proxy_factory, origin_factory, method,
                                                           first):
    proxy = proxy_factory()

    def script(request, client):
        if b" /first " in first_line(request):
            client.sendall(first)
        else:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nvictim")
    origin = origin_factory(script)
    raw_exchange(proxy, b"%s http://127.0.0.1:%d/first HTTP/1.1\r\nHost: x\r\n"
                 b"Connection: close\r\n\r\n" % (method, origin.port))
    victim = raw_exchange(proxy, get(origin.port, "/victim"))
    assert victim.startswith(b"HTTP/1.1 200") and victim.endswith(b"\r\n\r\nvictim"), victim
    assert any(b" /victim " in first_line(r) for r in origin.requests)
    assert wait_for(lambda: len(native_lines(proxy)) == 2, 5)
    record = parse_native(native_lines(proxy)[1])
    assert (record["cache"], record["status"], record["size"]) == ("TCP_MISS", "200", "6")
    assert record["url"].endswith("/victim")


# ---------------------------------------------------------------------------
# An answer given before the request body is read drains the body or ends
# the connection: the body is never taken for the next request.

SMUGGLED = b"GET http://kestrivan/xml HTTP/1.1\r\nHost: kestrivan\r\n\r\n"


@pytest.mark.parametrize("framing,body,kept", [
    (b"Content-Length: %d\r\n" % len(SMUGGLED), SMUGGLED, True),
    (b"Transfer-Encoding: chunked\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED),
     False),
    (b"Content-Length: %d\r\n" % (len(SMUGGLED) + 2000), SMUGGLED + b"x" * 2000, False),
], ids=["length within the upload buffer", "chunked", "length beyond the upload buffer"])
def test_body_of_a_request_answered_early_is_never_a_request(proxy_factory, origin_factory,
                                                              framing, body, kept):
    proxy = proxy_factory(maxupload="1K", rights="proxy,interface,url-commands")
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    # A Referer carrying URL commands is answered with a redirect at once.
    request = (b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               b"Proxy-Connection: keep-alive\r\nReferer: http://xx--fresh.127.0.0.1:%d/\r\n%s\r\n"
               % (origin.port, origin.port, origin.port, framing)) + body
    with proxy.connect() as s:
        s.sendall(request)
        reader = HttpReader(s)
        redirect = reader.response()
        assert redirect is not None and redirect[0].startswith("HTTP/1.1 302"), redirect
        if kept:
            s.sendall(get(origin.port, "/next"))
            following = reader.response()
            assert following is not None and following[2] == b"ok", following
        try:
            rest = reader.response()
        except (ConnectionResetError, socket.timeout):
            rest = None
        assert rest is None, rest
    assert [first_line(r) for r in origin.requests] == ([b"GET /next HTTP/1.1"] if kept else [])
    assert "kestrivan/xml" not in read_text(proxy.access_log)


# ---------------------------------------------------------------------------
# A request goes again only when its pooled connection turned out closed
# before any byte of the answer came: once, never after a time-out, never a
# request that may not be repeated.

@pytest.mark.parametrize("method,path,status,sent", [
    (b"GET", "/close", b"200", 2),
    (b"GET", "/close-always", b"503", 2),
    (b"POST", "/close", b"503", 1),
    (b"GET", "/silent", b"504", 1),
], ids=["closed pooled connection", "closed again on the new one", "POST on a closed one",
        "silent until the time-out"])
def test_requests_go_again_only_after_a_closed_pooled_connection(proxy_factory, origin_factory,
                                                                  method, path, status, sent):
    proxy = proxy_factory(timeout=2)
    served = []  # the connections, kept so that each stays itself

    def script(request, client):
        first = not any(known is client for known in served)
        served.append(client)
        line = first_line(request)
        if b"/warm" in line:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwarm")
            return None
        if b"/silent" in line:
            silent_until_closed(client)
            return "close"
        if b"/close-always" in line or not first:
            return "close"
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh")
        return None
    origin = origin_factory(script)
    # The first request leaves a kept-alive connection in the pool.
    assert raw_exchange(proxy, get(origin.port, "/warm")).endswith(b"warm")
    started = time.monotonic()
    answer = raw_exchange(proxy, b"%s http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n" % (method, origin.port, path.encode()),
                          timeout=20)
    assert answer.startswith(b"HTTP/1.1 " + status), answer
    if status == b"200":
        assert answer.endswith(b"\r\n\r\nfresh")
    assert time.monotonic() - started < 10
    # The origin records each request on a thread of its own, so the answer
    # may reach the client before its request is in the list.
    def asked():
        return [r for r in origin.requests if path.encode() + b" " in first_line(r)]
    wait_for(lambda: len(asked()) >= sent)
    assert len(asked()) == sent, asked()


# ---------------------------------------------------------------------------
# A challenge carries only its own page, never the request body.

SCRIPT_BODY = b"<script>alert(document.cookie)</script>"


@pytest.mark.parametrize("request_line,status", [
    (b"POST http://127.0.0.1:%(port)d/form HTTP/1.1\r\nHost: 127.0.0.1", b"407"),
    (b"POST http://kestrivan/xml HTTP/1.1\r\nHost: kestrivan", b"407"),
    (b"POST /form HTTP/1.1\r\nHost: localhost", b"401"),
], ids=["proxy request", "interface host", "transparent request to the proxy"])
def test_challenges_never_echo_the_request_body(proxy_factory, origin_factory, request_line,
                                                status):
    proxy = proxy_factory(authenticate="true")
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    request = (request_line % {b"port": origin.port} +
               b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(SCRIPT_BODY) +
               SCRIPT_BODY)
    answer = raw_exchange(proxy, request)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 " + status), answer
    assert b"\r\nContent-Length: 0" in head, head
    assert body == b"" and b"script" not in answer, answer
    assert origin.requests == []


# ---------------------------------------------------------------------------
# Parents get only their own configured credentials.

CLIENT_LOGIN = b"Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA=="  # client:secret
PARENT_LOGIN = b"Proxy-Authorization: Basic cHVzZXI6cHBhc3M="  # puser:ppass


@pytest.mark.parametrize("request_text,user,password", [
    (b"GET http://origin.test/page HTTP/1.1\r\nHost: origin.test\r\n", "", ""),
    (b"CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n", "", ""),
    (b"GET http://origin.test/auth HTTP/1.1\r\nHost: origin.test\r\n", "puser", "ppass"),
], ids=["GET", "CONNECT", "parent asking for its own credentials"])
def test_the_client_login_never_reaches_a_parent(proxy_factory, origin_factory, request_text,
                                                 user, password):
    def parent(request, client):
        if request.startswith(b"CONNECT "):
            client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
            return "close"
        if b"/auth " in first_line(request) and PARENT_LOGIN not in request:
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 0\r\n\r\n")
            return None
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nparent")
        return None
    scripted = origin_factory(parent)
    proxy = proxy_factory(extra_sections=forward_section(scripted.port, user, password))
    answer = raw_exchange(proxy, request_text + CLIENT_LOGIN + b"\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200"), answer
    assert scripted.requests, "nothing reached the parent"
    for asked in scripted.requests:
        assert b"Y2xpZW50OnNlY3JldA==" not in asked, asked
    if user:
        assert len(scripted.requests) == 2
        assert PARENT_LOGIN + b"\r\n" in scripted.requests[1], scripted.requests[1]
    else:
        assert all(b"Proxy-Authorization" not in asked for asked in scripted.requests)


# ---------------------------------------------------------------------------
# Credentials that cannot be checked, on a later request of a kept-alive
# connection, are matched as none: never with the earlier request's outcome.

@pytest.mark.parametrize("credentials", [
    b"Basic",
    b"Digest YWxpY2U6cHc=",
    b"NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=",
    b"Basic YWxpY2U=",
], ids=["no scheme word", "unknown scheme", "NTLM switched off", "Basic without a colon"])
def test_uncheckable_credentials_on_a_later_request_are_matched_again(workdir, daemon_factory,
                                                                       origin_factory,
                                                                       credentials):
    # One rule: the user alice with the password pw.
    path = os.path.join(workdir, "pair.xml")
    with open(path, "w") as f:
        f.write(config_text(rights="proxy").replace("<user></user><password></password>",
                                                    "<user>alice</user><password>pw</password>"))
    proxy = daemon_factory(config=path).start().wait_listening()
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))

    def request(path, value):
        return (b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n"
                b"Proxy-Authorization: %s\r\n\r\n" % (origin.port, path, value))
    with proxy.connect() as s:
        reader = HttpReader(s)
        s.sendall(request(b"/login", b"Basic YWxpY2U6cHc="))  # alice:pw
        login = reader.response()
        assert login is not None and login[2] == b"ok", login
        s.sendall(request(b"/later", credentials))
        later = reader.response()
    assert later is not None and later[0].startswith("HTTP/1.1 407"), later
    assert "proxy-authenticate" in later[1]
    # The challenge is recorded as one to a client still to log in, never as
    # a refusal under the name the earlier request verified. Records are
    # written in the order they are handed over, so once the connection has
    # ended, the record of a login on a new connection comes after anything
    # recorded for the first one.
    assert wait_for(lambda: "disconnected after making" in proxy.log()), proxy.log()
    with proxy.connect() as s:
        s.sendall(request(b"/after", b"Basic YWxpY2U6cHc="))
        assert HttpReader(s).response()[2] == b"ok"
    assert wait_for(lambda: any("/after " in line for line in native_lines(proxy)))
    records = [parse_native(line) for line in native_lines(proxy)]
    assert [(r["cache"], r["status"], r["user"], r["url"].rsplit("/", 1)[1])
            for r in records] == [
        ("TCP_MISS", "200", "alice@127.0.0.1", "login"), ("TCP_DENIED", "407", "-", "later"),
        ("TCP_MISS", "200", "alice@127.0.0.1", "after")], records
    assert wait_for(lambda: "access-section authentication required" in
                    read_text(proxy.extended_log)), read_text(proxy.extended_log)


# ---------------------------------------------------------------------------
# X-Forwarded-For names the client only when the sender is a trusted proxy,
# and what is logged is escaped.

FORGED = "<script>x</script> \"quoted\" 1.2.3.4"


@pytest.mark.parametrize("trusted,forwarded,native,extended", [
    ("", FORGED, "127.0.0.1", "127.0.0.1"),
    ("127.0.0.2", "10.1.2.3", "127.0.0.1", "127.0.0.1"),
    ("127.0.0.1", "10.1.2.3", "10.1.2.3", "10.1.2.3"),
    ("127.0.0.1", FORGED, r'<script>x</script>\x20"quoted"\x201.2.3.4',
     r"<script>x</script>\x20\x22quoted\x22\x201.2.3.4"),
], ids=["untrusted forged", "untrusted", "trusted", "trusted forged"])
def test_forwarded_client_only_from_trusted_proxies_and_escaped(proxy_factory, origin_factory,
                                                                trusted, forwarded, native,
                                                                extended):
    proxy = proxy_factory(trusted_proxies=trusted)
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    answer = raw_exchange(proxy, get(origin.port, extra=b"X-Forwarded-For: %s\r\n"
                                     % forwarded.encode()))
    assert answer.endswith(b"\r\n\r\nok"), answer
    assert wait_for(lambda: len(native_lines(proxy)) == 1, 5)
    assert parse_native(native_lines(proxy)[0])["client"] == native
    # The extended record follows the native one, a moment later.
    assert wait_for(lambda: len(extended_lines(proxy)) == 1), read_text(proxy.extended_log)
    line = extended_lines(proxy)[0]
    assert line.split(" ")[2] == extended, line


# ---------------------------------------------------------------------------
# Control characters in values written to the error log are escaped.

@pytest.mark.parametrize("url,greeting,logged", [
    ("gopher://127.0.0.1:70/\x1b[31mred\x01", None, r"blocked: 127.0.0.1/%1B[31mred%01"),
    ("ftp://us%%1Ber%%07:pw@127.0.0.1:%(port)d/", "220 hello\r\n",
     r"authentication failed for user: us\x1Ber\x07"),
    ("ftp://127.0.0.1:%(port)d/", "421 busy\x1b[2J\x7f\r\n",
     r"server refused the session: 421 busy\x1B[2J\x7F"),
], ids=["URL path", "FTP user name", "FTP server reply"])
def test_control_characters_never_reach_the_error_log(proxy_factory, url, greeting, logged):
    proxy = proxy_factory(extra_sections=ftp_section())
    server = None
    if greeting is not None:
        server = ScriptedFtp({"USER": "530 not you\r\n"}, greeting=greeting)
        url = url % {"port": server.port}
    try:
        raw_exchange(proxy, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                     % url.encode("latin-1"))
    finally:
        if server is not None:
            server.stop()
    assert wait_for(lambda: logged in proxy.log(), 5), proxy.log()
    with open(proxy.error_log, "rb") as f:
        raw = f.read()
    for byte in (b"\x1b", b"\x01", b"\x07", b"\x7f", b"\r"):
        assert byte not in raw, (byte, raw[-2000:])


# ---------------------------------------------------------------------------
# Decoding is bounded by the download buffer: a compression bomb is never
# expanded; it goes on as the origin sent it, as a direct fetch gets it.

BOMB_SIZE = 24 << 20


def deflate_raw(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


@pytest.mark.parametrize("coding,body,expanded", [
    (b"gzip", gzip.compress(b"\0" * BOMB_SIZE, 9), None),
    (b"deflate", deflate_raw(b"\0" * BOMB_SIZE), None),
    (b"gzip", gzip.compress(b"small page\n" * 1000), b"small page\n" * 1000),
], ids=["gzip bomb", "deflate bomb", "gzip within the limit"])
def test_decoding_is_bounded_by_the_download_buffer(proxy_factory, origin_factory, coding, body,
                                                    expanded):
    proxy = proxy_factory(maxdownload="1M")
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: %s\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (coding, len(body), body)))
    answer = raw_exchange(proxy, get(origin.port, "/bomb"), timeout=20)
    head, _, received = answer.partition(b"\r\n\r\n")
    if expanded is None:
        assert head.startswith(b"HTTP/1.1 200"), head
        assert b"\r\nContent-Encoding: %s\r\n" % coding in head + b"\r\n", head
        assert received == body
        assert "decompressed data exceeds" in proxy.log()
    else:
        assert head.startswith(b"HTTP/1.1 200") and received == expanded, head
    assert proxy.running()
    assert raw_exchange(proxy, get(origin.port, "/again")).startswith(b"HTTP/1.1 ")


# ---------------------------------------------------------------------------
# A request body whose chunk framing breaks gets 400. A body within the
# upload buffer breaks before anything of it goes upstream; one beyond it
# has started upstream, and that upstream connection is closed.

@pytest.mark.parametrize("chunks", [
    b"ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
    b"5\r\nhelloEXTRA\r\n0\r\n\r\n",
    b"0" * 70 + b"5\r\nhello\r\n0\r\n\r\n",
], ids=["size that overflows", "data longer than its size", "size line too long"])
@pytest.mark.parametrize("maxupload", ["1M", "1K"], ids=["buffered", "streamed"])
def test_broken_chunk_framing_gets_400_and_closes_the_upstream(proxy_factory, origin_factory,
                                                               chunks, maxupload):
    proxy = proxy_factory(maxupload=maxupload)
    seen = []

    def script(request, client):
        seen.append((client, first_line(request)))
        if not request.startswith(b"POST "):
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter")
    origin = origin_factory(script)
    # Beyond the buffer: a first chunk larger than it streams upstream before
    # the broken framing arrives.
    first = b"7d0\r\n" + b"a" * 2000 + b"\r\n" if maxupload == "1K" else b""
    answer = raw_exchange(proxy, b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\n"
                          b"Transfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n\r\n%s"
                          % (origin.port, first + chunks))
    assert answer.startswith(b"HTTP/1.1 400"), answer
    assert answer.count(b"HTTP/1.1 ") == 1
    after = raw_exchange(proxy, get(origin.port, "/after"))
    assert after.endswith(b"\r\n\r\nafter"), after
    if maxupload == "1M":
        assert wait_for(lambda: len(seen) == 1, timeout=30), seen
        assert [line for _, line in seen] == [b"GET /after HTTP/1.1"]
        return
    # The origin records the POST on a thread of its own, which may run after
    # the one that answered the GET on the second connection.
    assert wait_for(lambda: any(line.startswith(b"POST ") for _, line in seen), timeout=30), seen
    posted = [conn for conn, line in seen if line.startswith(b"POST ")]
    assert [line for conn, line in seen if conn is posted[0]] == [b"POST /upload HTTP/1.1"]
