"""Header lines that two parties could read two ways, through the real
daemon with counting scripted origins, clamd, squid as a child cache and
several clients: repeated lines of one field are one list, judged whole and
passed on whole; request lines no origin reads alike are refused before
anything goes upstream; a cookie set for one client never reaches the next
in any spelling of its line; the interface answers only a request whose
URL names it; and a framing field's empty, blank and repeated forms are
read alike in requests and in answers, a doubtful one refused whole."""
import email.utils
import subprocess
import urllib.parse
import zlib

import pytest

from browser import chromium  # noqa: F401 (fixture)
from codings import gzip_with_comment
from conftest import HttpReader, read_text, wait_for
from test_cache import cache_codes, cache_section
from test_clamav import CLEAN, INFECTED, MARKER, clamav_section, clamd  # noqa: F401
from test_coded_bodies import gzipped
from test_mime_filter import rule as mime_rule
from test_request_road import get, native_lines, origin_factory, parse_native  # noqa: F401
from test_request_road import raw_exchange
from test_url_command_pages import keywords


def answer_lines(client, lines, body):
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(body), lines, body))


def exchange(proxy, request):
    """(status line, headers, body) of one request on a fresh connection;
    None when the proxy closes without an answer."""
    with proxy.connect() as client:
        client.sendall(request)
        return HttpReader(client).response()


def header_lines(proxy, request):
    """The status line and every header line of the answer as received,
    (name, value) in order."""
    data = raw_exchange(proxy, request, until_close=False)
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    return head[0], [tuple(part.strip() for part in line.partition(":")[::2])
                     for line in head[1:]]


# ---------------------------------------------------------------------------
# Repeated Content-Encoding lines: the codings of all the lines, in order,
# are what the scanner undoes and what the client is told. An infected body
# is refused, a clean one arrives readable: decoded, or with every coding
# named.

def zlib_then_gzip(data):
    return gzipped(zlib.compress(data))


# name -> (the Content-Encoding lines, how the body is coded)
REPEATED_CODINGS = {
    "deflate then identity": ([b"deflate", b"identity"], zlib.compress),
    "identity then deflate": ([b"identity", b"deflate"], zlib.compress),
    "deflate then gzip": ([b"deflate", b"gzip"], zlib_then_gzip),
    "gzip then identity, chunked": ([b"gzip", b"identity"], gzipped),
    "unknown then gzip": ([b"x-unknown", b"gzip"], gzipped),
    # Chromium keeps this body as it came (a download keeps the header's
    # comment): the marker there is found too.
    "gzip then identity, in the gzip header": ([b"gzip", b"identity"],
                                              lambda data: gzip_with_comment(data, CLEAN)),
}


@pytest.fixture
def coding_origin(origin_factory):  # noqa: F811
    def script(request, client):
        path = request.split(b" ")[1].decode()
        name, kind = path.lstrip("/").rsplit("/", 1)
        lines, code = REPEATED_CODINGS[name.replace("_", " ")]
        body = code(INFECTED if kind == "infected" else CLEAN)
        head = b"".join(b"Content-Encoding: %s\r\n" % coding for coding in lines)
        if "chunked" in name:
            half = len(body) // 2
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n%s"
                           b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n"
                           % (head, half, body[:half], len(body) - half, body[half:]))
        else:
            answer_lines(client, b"Content-Type: text/html\r\n" + head, body)
    return origin_factory(script)


@pytest.mark.parametrize("name", list(REPEATED_CODINGS))
def test_repeated_content_encoding_lines_are_one_list(proxy_factory, clamd, coding_origin,  # noqa: F811
                                                      name):
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path))
    path = "/%s/" % name.replace(" ", "_")
    blocked = exchange(proxy, get(coding_origin.port, path + "infected"))
    assert blocked is not None and blocked[0] == "HTTP/1.1 403 Forbidden", blocked
    assert MARKER not in blocked[2]

    status, headers, body = exchange(proxy, get(coding_origin.port, path + "clean"))
    assert status == "HTTP/1.1 200 OK"
    lines, code = REPEATED_CODINGS[name]
    if "content-encoding" in headers:
        # Passed as sent: every coding is named, in the order applied.
        assert headers["content-encoding"] == ", ".join(c.decode() for c in lines)
        assert body == code(CLEAN)
    else:
        assert body == CLEAN


# ---------------------------------------------------------------------------
# Repeated Cache-Control lines: every directive reaches the client, and the
# storing decision reads them all - here and in a squid child in front.

CACHE_CONTROL_CASES = [
    pytest.param(b"Cache-Control: private\r\nCache-Control: max-age=600\r\n",
                 "private, max-age=600", False, id="private-then-max-age"),
    pytest.param(b"Cache-Control: max-age=600\r\nCache-Control: private\r\n",
                 "max-age=600, private", False, id="max-age-then-private"),
    pytest.param(b"Cache-Control: max-age=600\r\nCache-Control: no-store\r\n",
                 "max-age=600, no-store", False, id="max-age-then-no-store"),
    pytest.param(b"Cache-Control: public\r\nCache-Control: max-age=600\r\n",
                 "public, max-age=600", True, id="public-then-max-age"),
    pytest.param(b"Cache-Control: max-age=600\r\n", "max-age=600", True, id="one-line"),
]


def counting_origin(origin_factory, lines, body=b"page of the first client"):  # noqa: F811
    """An origin that answers every request alike, dated now (a cache
    counts a copy's age from its Date)."""
    return origin_factory(lambda request, client: answer_lines(
        client, b"Date: %s\r\n%s" % (email.utils.formatdate(usegmt=True).encode(), lines), body))


@pytest.mark.parametrize("lines, forwarded, shared", CACHE_CONTROL_CASES)
def test_repeated_cache_control_reaches_the_client_whole_and_decides_storing(
        proxy_factory, origin_factory, lines, forwarded, shared):  # noqa: F811
    origin = counting_origin(origin_factory, lines)
    proxy = proxy_factory(extra_sections=cache_section())
    for number in range(2):
        status, received = header_lines(proxy, get(origin.port, "/page"))
        assert status == "HTTP/1.1 200 OK"
        assert [value for name, value in received if name.lower() == "cache-control"] == \
            [forwarded], received
        cache_codes(proxy, number + 1)
    assert len(origin.requests) == (1 if shared else 2)
    assert cache_codes(proxy, 2) == ["TCP_MISS", "TCP_HIT" if shared else "TCP_MISS"]


def squid_child(squid_factory, parent_port):
    return squid_factory("child", [
        "cache_peer 127.0.0.1 parent %d 0 no-query default" % parent_port,
        "never_direct allow all",
        "http_access allow all",
    ])


def through_squid(squid, url):
    result = subprocess.run(["curl", "-sS", "--max-time", "15", "-x",
                             "http://127.0.0.1:%d" % squid.port, "-D", "/dev/stderr", url],
                            capture_output=True, timeout=20)
    assert result.returncode == 0, result.stderr
    return result.stderr.decode("latin-1").lower(), result.stdout


@pytest.mark.parametrize("lines, forwarded, shared", CACHE_CONTROL_CASES)
def test_a_squid_child_keeps_no_private_page_for_the_next_client(
        proxy_factory, squid_factory, origin_factory, lines, forwarded, shared):  # noqa: F811
    origin = counting_origin(origin_factory, lines)
    proxy = proxy_factory()
    squid = squid_child(squid_factory, proxy.port)
    url = "http://127.0.0.1:%d/private-page" % origin.port
    for _ in range(2):
        head, body = through_squid(squid, url)
        assert body == b"page of the first client"
        assert "\r\ncache-control: %s\r\n" % forwarded in head, head
        assert wait_for(lambda: read_text(squid.access_log).count("/private-page") >= _ + 1)
    assert len(origin.requests) == (1 if shared else 2), read_text(squid.access_log)


# ---------------------------------------------------------------------------
# Content-Type as a browser reads it (Chromium, as Fetch says): every line
# and every comma outside quotes separates types, the last one that parses
# counts, "*/*" and text that is no type are passed over, and a charset
# carries over to a later line of the same type that names none. The MIME
# filter and the keyword filter judge that type, and it is the one line the
# client gets, so the browser shows what was judged.

PAGE_WITH_WORD = b"<html><head><title>page</title></head><body>casino night</body></html>"
# name -> (the Content-Type lines, the type a browser reads)
CONTENT_TYPES = {
    "list in one line": ([b"text/plain, text/html"], "text/html"),
    "executable last in a list": ([b"image/png, application/x-msdownload"],
                                  "application/x-msdownload"),
    "any type after an executable": ([b"application/x-msdownload", b"*/*"],
                                     "application/x-msdownload"),
    "no type after a page": ([b"text/html", b"html"], "text/html"),
    "nonsense after a page in one line": ([b"text/html;charset=utf-8, nonsense"],
                                          "text/html;charset=utf-8"),
    "comma in a quoted parameter": ([b'text/plain; name="x, text/html"'],
                                    'text/plain; name="x, text/html"'),
    "charset of an earlier line": ([b"text/plain; charset=koi8-r", b"text/plain"],
                                   "text/plain; charset=koi8-r"),
    "later type": ([b"text/html", b"text/plain"], "text/plain"),
    "one line": ([b"text/plain; charset=utf-8"], "text/plain; charset=utf-8"),
    "image then page": ([b"image/png", b"TEXT/HTML"], "TEXT/HTML"),
}
# Executables are refused, images always allowed; a page of HTML is scored.
TYPE_CHECKS = ("<mime-filtering><enabled>true</enabled><order>allow-by-default</order>"
               "<template></template>%s%s</mime-filtering>"
               % (mime_rule("allow", "images", "^image/"),
                  mime_rule("deny", "executables", "^application/x-msdownload"))
               + keywords(10, ("pages", "^text/html", "casino", 20)))


def typed_origin(origin_factory):  # noqa: F811
    def script(request, client):
        name = urllib.parse.unquote(request.split(b" ")[1].decode().rsplit("/", 1)[1])
        if name not in CONTENT_TYPES:  # a browser's favicon.ico
            client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        lines = b"".join(b"Content-Type: %s\r\n" % line for line in CONTENT_TYPES[name][0])
        answer_lines(client, lines, PAGE_WITH_WORD)
    return origin_factory(script)


def typed_url(origin, name):
    return "http://127.0.0.1:%d/%s" % (origin.port, urllib.parse.quote(name))


@pytest.mark.parametrize("name", list(CONTENT_TYPES))
def test_content_type_is_judged_and_sent_as_a_browser_reads_it(proxy_factory, origin_factory,  # noqa: F811
                                                              name):
    origin = typed_origin(origin_factory)
    proxy = proxy_factory(extra_sections=TYPE_CHECKS)
    read = CONTENT_TYPES[name][1]
    essence = read.split(";")[0].lower()
    status, headers, body = exchange(proxy, get(origin.port, "/" + urllib.parse.quote(name)))
    if essence == "application/x-msdownload":
        assert status == "HTTP/1.1 403 Forbidden" and b"casino" not in body, (status, body)
        assert wait_for(lambda: "blocked: mime-type %s from" % read in proxy.log(), 5)
    elif essence == "text/html":
        assert status == "HTTP/1.1 403 Forbidden" and b"casino" not in body, (status, body)
        assert wait_for(lambda: "score:20 threshold:10" in proxy.log(), 5)
    else:
        assert (status, body) == ("HTTP/1.1 200 OK", PAGE_WITH_WORD)
        assert headers["content-type"] == read
    # The one Content-Type line the client gets is the browser's reading.
    _, received = header_lines(proxy, get(origin.port, "/" + urllib.parse.quote(name)))
    if status == "HTTP/1.1 200 OK":
        assert [value for field, value in received if field.lower() == "content-type"] == [read]


def test_chromium_reads_the_type_the_checks_judged(proxy_factory, origin_factory,  # noqa: F811
                                                  chromium):
    """Through a proxy that filters nothing Chromium renders these answers
    as HTML, the word on the page; through the filtering one it gets the
    refusal in their place."""
    from selenium.webdriver.common.by import By

    origin = typed_origin(origin_factory)
    open_proxy = proxy_factory()
    filtering = proxy_factory(extra_sections=TYPE_CHECKS)
    shown = chromium(open_proxy.port, loopback=True)
    refused = chromium(filtering.port, loopback=True)
    for name in ("list in one line", "no type after a page", "nonsense after a page in one line"):
        shown.get(typed_url(origin, name))
        assert shown.execute_script("return document.contentType") == "text/html", name
        assert "casino" in shown.find_element(By.TAG_NAME, "body").text, name
        refused.get(typed_url(origin, name))
        assert refused.title == "Page Blocked", (name, refused.page_source[:300])


# ---------------------------------------------------------------------------
# A request line no origin reads the same way is refused (400, or 505 for a
# version this proxy cannot speak) and nothing of it goes upstream, in proxy
# form and in origin form; a tab and bytes of 0x80 and above in a value go
# on as they came.

INVALID_REQUESTS = [
    pytest.param(b"HTTP/1.1", b"X-Before: 1\r\nNo colon here\r\n", 400, id="line-without-colon"),
    pytest.param(b"HTTP/1.1", b"X-Value: a\x01b\r\n", 400, id="value-with-0x01"),
    pytest.param(b"HTTP/1.1", b"X-Value: \x1b[31mred\r\n", 400, id="value-with-escape"),
    pytest.param(b"HTTP/1.1", b"X-Value: a\x7f\r\n", 400, id="value-with-delete"),
    pytest.param(b"HTTP/1.1", b"X-Value: a\rX-Hidden: b\r\n", 400, id="value-with-bare-cr"),
    pytest.param(b"HTTP/1.1", b"Bad(Name): v\r\n", 400, id="name-not-a-token"),
    pytest.param(b"HTTP/9.9", b"", 505, id="HTTP/9.9"),
    pytest.param(b"HTTP/2.0", b"", 505, id="HTTP/2.0"),
    pytest.param(b"HTTP/1", b"", 400, id="HTTP/1"),
    pytest.param(b"HTTPS/1.1", b"", 400, id="HTTPS/1.1"),
]


@pytest.mark.parametrize("form", ["proxy", "origin"])
@pytest.mark.parametrize("version, lines, status", INVALID_REQUESTS)
def test_invalid_request_lines_are_refused_and_reach_no_origin(proxy_factory, origin_factory,  # noqa: F811
                                                               form, version, lines, status):
    origin = counting_origin(origin_factory, b"", b"origin page")
    proxy = proxy_factory()
    target = b"http://127.0.0.1:%d/page" % origin.port if form == "proxy" else b"/page"
    request = (b"GET %s %s\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n\r\n"
               % (target, version, origin.port, lines))
    answer = exchange(proxy, request)
    assert answer is not None and answer[0].startswith("HTTP/1.1 %d " % status), answer
    # A valid request after it reaches the origin: the refused one would
    # have reached it first.
    assert exchange(proxy, get(origin.port, "/valid")) is not None
    assert wait_for(lambda: len(origin.requests) == 1, 5)
    assert [r.split(b"\r\n", 1)[0] for r in origin.requests] == [b"GET /valid HTTP/1.1"]


@pytest.mark.parametrize("form", ["proxy", "origin"])
@pytest.mark.parametrize("value", [b"tab\there", b"caf\xc3\xa9 \xff"], ids=["tab", "obs-text"])
def test_tabs_and_high_bytes_in_values_go_on_as_they_came(proxy_factory, origin_factory,  # noqa: F811
                                                         form, value):
    origin = counting_origin(origin_factory, b"", b"origin page")
    proxy = proxy_factory()
    target = b"http://127.0.0.1:%d/page" % origin.port if form == "proxy" else b"/page"
    answer = exchange(proxy, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Value: %s\r\n"
                             b"Connection: close\r\n\r\n" % (target, origin.port, value))
    assert answer is not None and answer[2] == b"origin page", answer
    assert len(origin.requests) == 1
    assert b"\r\nX-Value: %s\r\n" % value in origin.requests[0]


# ---------------------------------------------------------------------------
# A cookie set for one client never reaches the next, however its line is
# spelt: the first client gets it (as a valid line), the second client's
# hit does not.

SECRET = b"sid=first-client-secret"


@pytest.mark.parametrize("line", [
    pytest.param(b"Set-Cookie: " + SECRET, id="plain"),
    pytest.param(b"Set-Cookie : " + SECRET, id="blank-before-colon"),
    pytest.param(b"Set-Cookie\t: " + SECRET, id="tab-before-colon"),
    pytest.param(b"Set-Cookie \t : " + SECRET, id="blank-and-tab-before-colon"),
    pytest.param(b"set-cookie : " + SECRET, id="lower-case-blank"),
    pytest.param(b"Set-Cookie2 : " + SECRET, id="set-cookie2-blank"),
    pytest.param(b"Set-Cookie2\t: " + SECRET, id="set-cookie2-tab"),
    pytest.param(b"Set-Cookie:\r\n " + SECRET, id="value-folded"),
    pytest.param(b"Set-Cookie\r\n : " + SECRET, id="colon-folded"),
])
def test_a_cookie_set_for_one_client_never_reaches_the_next(proxy_factory, origin_factory,  # noqa: F811
                                                            line):
    origin = counting_origin(origin_factory, b"Cache-Control: max-age=600\r\n%s\r\n" % line,
                             b"shared page")
    proxy = proxy_factory(extra_sections=cache_section())
    name = line.split(b":")[0].strip().decode().lower()
    status, first = header_lines(proxy, get(origin.port, "/page", b"Cookie: who=first\r\n"))
    assert status == "HTTP/1.1 200 OK"
    assert (name, SECRET.decode()) in [(n.lower(), v) for n, v in first], first
    cache_codes(proxy, 1)
    data = raw_exchange(proxy, get(origin.port, "/page", b"Cookie: who=second\r\n"))
    assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"shared page"), data
    assert b"first-client-secret" not in data, data
    assert len(origin.requests) == 1
    assert cache_codes(proxy, 2) == ["TCP_MISS", "TCP_HIT"]


# ---------------------------------------------------------------------------
# The interface answers a request whose URL names it; an absolute URL of
# another host goes to that host, whatever the Host header says.

@pytest.mark.parametrize("url_host, host_header, interface", [
    ("origin", b"kestrivan", False),
    ("origin", b"KESTRIVAN.", False),
    ("kestrivan", b"127.0.0.1", True),
    ("kestrivan", b"kestrivan", True),
])
def test_an_absolute_url_decides_whether_the_interface_answers(proxy_factory, origin_factory,  # noqa: F811
                                                               url_host, host_header, interface):
    origin = counting_origin(origin_factory, b"Content-Type: text/plain\r\n", b"origin xml")
    proxy = proxy_factory(rights="proxy,transparent,host-header,interface")
    authority = b"127.0.0.1:%d" % origin.port if url_host == "origin" else b"kestrivan"
    # The configuration document has no length: it ends with the connection.
    answer = raw_exchange(proxy, b"GET http://%s/xml HTTP/1.1\r\nHost: %s\r\n"
                                 b"Connection: close\r\n\r\n" % (authority, host_header))
    assert answer.startswith(b"HTTP/1.1 200"), answer
    if interface:
        assert b"<kestrivan" in answer, answer
        assert origin.requests == []
    else:
        assert answer.endswith(b"\r\n\r\norigin xml"), answer
        assert b"<kestrivan" not in answer
        assert [r.split(b"\r\n", 1)[0] for r in origin.requests] == [b"GET /xml HTTP/1.1"]


# ---------------------------------------------------------------------------
# The framing fields in their empty, blank and repeated forms, in a request
# and in an answer. A form that leaves the length in doubt (an empty
# Content-Length, or one with an empty element, a Transfer-Encoding that
# names no coding) is refused whole: a request with 400 and its connection
# closed, the bytes behind it never read as a request; an answer with 502,
# its upstream connection never used again, the bytes behind it never read
# as an answer. A form that reads one way only (equal lengths, a list of
# codings with an empty element in it) is served as that framing.
# id -> (the framing lines, how the body "hello" is framed, refused)
FRAMING_FORMS = {
    "length empty": (b"Content-Length:\r\n", "length", True),
    "length blank": (b"Content-Length: \t \r\n", "length", True),
    "length then an empty line": (b"Content-Length: 5\r\nContent-Length:\r\n", "length", True),
    "an empty line then length": (b"Content-Length:\r\nContent-Length: 5\r\n", "length", True),
    "length then a blank line": (b"Content-Length: 5\r\nContent-Length:  \r\n", "length", True),
    "length, an empty element after": (b"Content-Length: 5,\r\n", "length", True),
    "length, an empty element before": (b"Content-Length: ,5\r\n", "length", True),
    "lengths, an empty element between": (b"Content-Length: 5,,5\r\n", "length", True),
    "coding empty": (b"Transfer-Encoding:\r\n", "chunked", True),
    "coding blank": (b"Transfer-Encoding:  \r\n", "chunked", True),
    "coding empty beside a length": (b"Content-Length: 5\r\nTransfer-Encoding:\r\n", "length",
                                     True),
    "equal lengths": (b"Content-Length: 5, 5\r\n", "length", False),
    "chunked, an empty element after": (b"Transfer-Encoding: chunked,\r\n", "chunked", False),
    "chunked then an empty line": (b"Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n",
                                   "chunked", False),
}


def framed_hello(framing):
    return b"hello" if framing == "length" else b"5\r\nhello\r\n0\r\n\r\n"


@pytest.mark.parametrize("form", list(FRAMING_FORMS))
def test_a_request_whose_framing_is_in_doubt_is_refused_whole(proxy_factory, origin_factory,  # noqa: F811
                                                              form):
    lines, framing, refused = FRAMING_FORMS[form]
    origin = counting_origin(origin_factory, b"", b"origin page")
    proxy = proxy_factory()
    behind = (b"GET http://127.0.0.1:%d/smuggled HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              b"Connection: close\r\n\r\n" % (origin.port, origin.port))
    request = (b"POST http://127.0.0.1:%d/form HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
               % (origin.port, origin.port, lines) + framed_hello(framing) + behind)
    with proxy.connect(timeout=20) as client:
        client.sendall(request)
        reader = HttpReader(client)
        answers = [reader.response()]
        if not refused:
            answers.append(reader.response())
        try:
            assert reader.closed()
        except ConnectionResetError:
            pass
    if refused:
        assert answers[0] is not None and answers[0][0].startswith("HTTP/1.1 400 "), answers
        assert wait_for(lambda: len(native_lines(proxy)) == 1), read_text(proxy.access_log)
        assert parse_native(native_lines(proxy)[0])["status"] == "400"
        # Nothing of it, nor of what came behind it, went anywhere.
        assert origin.requests == []
        assert "/smuggled" not in read_text(proxy.access_log)
        return
    assert [answer[0] for answer in answers] == ["HTTP/1.1 200 OK"] * 2, answers
    assert wait_for(lambda: len(origin.requests) == 2)
    assert origin.requests[0].startswith(b"POST /form HTTP/1.1\r\n")
    assert origin.requests[0].endswith(b"\r\n\r\nhello"), origin.requests[0]
    assert origin.requests[1].startswith(b"GET /smuggled HTTP/1.1\r\n")


@pytest.mark.parametrize("form", list(FRAMING_FORMS))
def test_an_answer_whose_framing_is_in_doubt_is_a_bad_gateway(proxy_factory, origin_factory,  # noqa: F811
                                                              form):
    lines, framing, refused = FRAMING_FORMS[form]
    behind = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled"

    def script(request, client):
        if b" /second " in request.split(b"\r\n")[0]:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsecond ok")
            return None
        # What a reader taking the doubtful framing one way or another would
        # read as the next answer waits behind the body.
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n%s\r\n" % lines
                       + framed_hello(framing) + (behind if refused else b""))
        return None

    origin = origin_factory(script)
    proxy = proxy_factory()
    first = raw_exchange(proxy, get(origin.port, "/first"))
    second = exchange(proxy, get(origin.port, "/second"))
    head, _, body = first.partition(b"\r\n\r\n")
    if refused:
        assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), first
        assert b"hello" not in body
        assert "Bad response from server" in proxy.log()
    else:
        # As it came: its length, or its chunks.
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), first
        assert body == framed_hello(framing), first
    assert second is not None and second[2] == b"second ok", second
    # A doubtful answer's connection is never used again; a sound one's is.
    assert origin.connections == (2 if refused else 1)
