"""Request headers refused before they make a request, through the real
daemon: a bare CR anywhere in the request line or a header line is refused
with one 400 and the connection ends, nothing of it reaching the origin -
at once, also when it stands just before the end of the block ("\r\r\n")
and the client waits for the answer; a target over 8,192 characters (414)
and a header block over its limit (431) are refused too, and so is a
version other than 1.x (505): each of these three gets a page of its own
that says what was wrong, which a template entry of its name replaces. Each
refusal leaves its record in both access logs, with the client, the status
and the URL as far as it came (cut and marked "..." beyond 8,192
characters). An answer holding a bare CR is refused (502) at once and its
connection never used again."""
import os
import re
import threading
import time

import pytest

from conftest import HttpReader, read_to_close, wait_for
from test_request_road import (elapsed_ms, extended_lines, native_lines,  # noqa: F401
                               origin_factory, parse_native)

TARGET_MAX = 8192
BLOCK_MAX = 65536
CUT_MARK = "..."
BAD_REQUEST_PAGE = b"The proxy could not understand the request."
# The title of the page each refusal for its size or version gets, and the
# words that say what was wrong, with the value the page names.
REFUSAL_PAGES = {
    414: (b"Address too long",
          b"The address of the request is longer than the <b>%d</b> characters the proxy "
          b"accepts." % TARGET_MAX),
    431: (b"Header too large",
          b"The header of the request is larger than the <b>%d</b> characters the proxy "
          b"accepts." % BLOCK_MAX),
    505: (b"HTTP version not supported",
          b"The request asked for <b>HTTP/2.0</b>; the proxy speaks HTTP/1.0 and HTTP/1.1."),
}


def assert_refusal_page(page, status):
    """The page names what was wrong, and is not the page of a request the
    proxy did not understand."""
    title, words = REFUSAL_PAGES[status]
    assert b"<title>%s</title>" % title in page, page[:600]
    assert words in page, page[-600:]
    assert BAD_REQUEST_PAGE not in page and b"Bad Request" not in page


def answering_origin(origin_factory):  # noqa: F811
    """A scripted origin that records every request it reads (and counts
    its connections), answering each with a small page."""
    return origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\norigin page"))


def records(proxy, count):
    """The native and the extended records, once both logs hold `count`."""
    assert wait_for(lambda: len(native_lines(proxy)) >= count
                    and len(extended_lines(proxy)) >= count), proxy.log()[-2000:]
    return native_lines(proxy), extended_lines(proxy)


def assert_refusal_records(proxy, native, extended, status, size, method, url):
    """The exact lines of a refused header in the two logs: the client's
    address, the status and the size of the page it got, what its request
    line asked, the proxy itself as the one that answered."""
    fields = "127.0.0.1 TCP_MISS/%d %d %s %s - DIRECT/kestrivan text/html" % (
        status, size, method, url)
    assert re.fullmatch(r"\d+\.\d{3} \d+ " + re.escape(fields), native), native[:300]
    quoted = ('"%s %s" %d %d "-" "-" text/html "- -" "-" "127.0.0.1:%d"'
              % (method, url, status, size, proxy.port))
    assert re.fullmatch(r'"\d+\.\d{3}-(\d+)-127\.0\.0\.1-%d" \d+ 127\.0\.0\.1 "-" "\1" '
                        r"\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d\] " % proxy.port + re.escape(quoted),
                        extended), extended[:300]


def one_answer_then_close(proxy, request):
    """Sends `request` at once and reads until the proxy closes: (status
    line, headers, page, whatever came after the first answer)."""
    with proxy.connect(timeout=20) as client:
        client.sendall(request)
        reader = HttpReader(client)
        answer = reader.response()
        assert answer is not None, "closed without an answer"
        rest = read_to_close(client, reader.data)
    return answer + (rest,)


# ---------------------------------------------------------------------------
# A bare CR in the request line or a header line.

def request_of_size(port, size):
    """A whole GET to the origin of exactly `size` bytes."""
    head = b"GET http://127.0.0.1:%d/after HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " % port
    end = b"\r\n\r\n"
    return head + b"p" * (size - len(head) - len(end)) + end


# (name, request line, header lines, the method and the URL the record
#  shows); %(p)d is the origin's port. Each request is whole: it would be
# served if the CR were read as a line end.
BARE_CR = [
    ("in the method", b"GE\rT http://127.0.0.1:%(p)d/p HTTP/1.1", b"",
     "GE\\x0DT", "http://127.0.0.1:%(p)d/p"),
    ("in the target", b"GET http://127.0.0.1:%(p)d/p\rq HTTP/1.1", b"",
     "GET", "http://127.0.0.1:%(p)d/p\\x0Dq"),
    ("in the origin-form target", b"GET /p\rq HTTP/1.1", b"", "GET", "/p\\x0Dq"),
    ("before the version", b"GET http://127.0.0.1:%(p)d/p \rHTTP/1.1", b"",
     "GET", "http://127.0.0.1:%(p)d/p"),
    # What would be a header line after it: the body's length a client
    # hides from one reader and shows another.
    ("at the end, before a line", b"POST http://127.0.0.1:%(p)d/p-cr HTTP/1.1\r"
     b"Content-Length: 76", b"", "POST", "http://127.0.0.1:%(p)d/p-cr"),
    ("at the end", b"GET http://127.0.0.1:%(p)d/p HTTP/1.1\r", b"",
     "GET", "http://127.0.0.1:%(p)d/p"),
    ("in a header name", b"GET http://127.0.0.1:%(p)d/p HTTP/1.1", b"X-Na\rme: v\r\n",
     "GET", "http://127.0.0.1:%(p)d/p"),
    ("in a header value", b"GET http://127.0.0.1:%(p)d/p HTTP/1.1",
     b"X-Value: a\rHost: elsewhere.example\r\n", "GET", "http://127.0.0.1:%(p)d/p"),
]


@pytest.mark.parametrize("pipelined", [False, True], ids=["alone", "pipelined"])
@pytest.mark.parametrize("name,line,lines,method,url", BARE_CR,
                         ids=[case[0] for case in BARE_CR])
def test_a_bare_cr_is_refused_once_and_reaches_no_origin(proxy_factory, origin_factory,  # noqa: F811
                                                         name, line, lines, method, url,
                                                         pipelined):
    proxy = proxy_factory()
    origin = answering_origin(origin_factory)
    port = {b"p": origin.port}
    request = (line % port + b"\r\nHost: 127.0.0.1:%d\r\n" % origin.port + lines
               + b"Connection: keep-alive\r\n\r\n")
    if pipelined:
        # A request of its own after it, on the same connection, of the 76
        # bytes the smuggled length would make a body of.
        request += request_of_size(origin.port, 76)
    status_line, headers, page, rest = one_answer_then_close(proxy, request)
    assert status_line == "HTTP/1.1 400 Bad Request", (status_line, page[:300])
    assert BAD_REQUEST_PAGE in page
    assert headers.get("proxy-connection", headers.get("connection")) == "close", headers
    # One answer only, then the end of the connection.
    assert rest == b"", rest[:300]
    assert wait_for(lambda: "disconnected after making" in proxy.log()), proxy.log()[-2000:]
    assert "request: header holding a bare CR refused" in proxy.log()
    # The origin, reached on a connection of its own, saw that request
    # alone.
    control = (b"GET http://127.0.0.1:%d/control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Connection: close\r\n\r\n" % origin.port)
    assert one_answer_then_close(proxy, control)[2] == b"origin page"
    assert [r.split(b"\r\n", 1)[0] for r in origin.requests] == [b"GET /control HTTP/1.1"]
    assert origin.connections == 1
    native, extended = records(proxy, 2)
    assert len(native) == len(extended) == 2
    assert_refusal_records(proxy, native[0], extended[0], 400, len(page), method,
                           url % {"p": origin.port})
    assert parse_native(native[1])["status"] == "200"


# A bare CR where the block's empty line would be, or ending the request
# line, with nothing after it: the client has sent all it means to and
# waits. It is refused at once, not at the time-out (a minute here), with
# its record; (name, what the client sends, the method and the URL the
# record shows). An answer that waited for the time-out comes no sooner
# than TIME_OUT, however slowly this test runs beside it: half of it tells
# the two apart on any machine. The daemon's own time for the refusal, in
# its record, is AT_ONCE at most.
TIME_OUT = 60
AT_ONCE = 2.0
BARE_CR_AT_THE_END = [
    ("before the block's end", b"GET http://127.0.0.1:%(p)d/p HTTP/1.1\r\n"
     b"Host: 127.0.0.1\r\n\r\r\n", "GET", "http://127.0.0.1:%(p)d/p"),
    ("ending the request line", b"GET http://127.0.0.1:%(p)d/p HTTP/1.1\r\r\n",
     "GET", "http://127.0.0.1:%(p)d/p"),
]


@pytest.mark.parametrize("name,request_text,method,url", BARE_CR_AT_THE_END,
                         ids=[case[0] for case in BARE_CR_AT_THE_END])
def test_a_bare_cr_at_the_end_of_the_block_is_refused_at_once(proxy_factory,  # noqa: F811
                                                              origin_factory, name,
                                                              request_text, method, url):
    proxy = proxy_factory(timeout=TIME_OUT)
    origin = answering_origin(origin_factory)
    port = {b"p": origin.port}
    started = time.monotonic()
    status_line, headers, page, rest = one_answer_then_close(proxy, request_text % port)
    took = time.monotonic() - started
    assert status_line == "HTTP/1.1 400 Bad Request", (status_line, page[:300])
    assert took < TIME_OUT / 2, took
    assert BAD_REQUEST_PAGE in page and rest == b""
    assert origin.connections == 0
    assert wait_for(lambda: "request: header holding a bare CR refused" in proxy.log()), \
        proxy.log()[-2000:]
    native, extended = records(proxy, 1)
    assert len(native) == len(extended) == 1
    assert_refusal_records(proxy, native[0], extended[0], 400, len(page), method,
                           url % {"p": origin.port})
    assert elapsed_ms(native[0]) < AT_ONCE * 1000, native[0]


# ---------------------------------------------------------------------------
# Targets and header blocks refused for their size.

def long_target(form, port, length):
    prefix = "http://127.0.0.1:%d/" % port if form == "proxy" else "/"
    return prefix + "".join("abcdefghij"[i % 10] for i in range(length - len(prefix)))


# (name, the target's length, the header lines after Host, the status and
#  the reason in the error log). The parser refuses a target over its limit;
# the reader refuses a request line, or a header block, that outgrows the
# block.
SIZE_REFUSALS = [
    ("target of 9,000", 9000, b"", 414,
     "request: target longer than %d characters refused" % TARGET_MAX),
    ("target beyond the block", BLOCK_MAX + 4000, b"", 414,
     "request: header longer than %d characters refused" % BLOCK_MAX),
    ("header block of 70 KB", 40, b"".join(b"X-Filler-%02d: %s\r\n" % (i, b"f" * 1000)
                                           for i in range(70)), 431,
     "request: header longer than %d characters refused" % BLOCK_MAX),
    ("header line of 70 KB", 40, b"Cookie: " + b"c" * 70000 + b"\r\n", 431,
     "request: header longer than %d characters refused" % BLOCK_MAX),
]


@pytest.mark.parametrize("form", ["proxy", "origin"])
@pytest.mark.parametrize("name,length,lines,status,reason", SIZE_REFUSALS,
                         ids=[case[0] for case in SIZE_REFUSALS])
def test_a_request_refused_for_its_size_leaves_its_record(proxy_factory, origin_factory,  # noqa: F811
                                                         name, length, lines, status, reason,
                                                         form):
    proxy = proxy_factory()
    origin = answering_origin(origin_factory)
    target = long_target(form, origin.port, length)
    assert len(target) == length
    request = (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target.encode(), origin.port)
               + lines + b"\r\n")
    status_line, _, page, rest = one_answer_then_close(proxy, request)
    assert status_line.startswith("HTTP/1.1 %d " % status), (status_line, page[:300])
    assert_refusal_page(page, status)
    assert rest == b""
    assert origin.connections == 0
    # The error log names the refusal as before.
    assert wait_for(lambda: reason in proxy.log()), proxy.log()[-2000:]
    native, extended = records(proxy, 1)
    assert len(native) == len(extended) == 1
    # The URL as far as it came: whole up to the longest a record holds of
    # a served request's target, else cut there and marked.
    url = target if length <= TARGET_MAX else target[:TARGET_MAX] + CUT_MARK
    assert_refusal_records(proxy, native[0], extended[0], status, len(page), "GET", url)


# ---------------------------------------------------------------------------
# The page of each refusal for its size or version: its own, built in or
# from the template entry of its name.

# (status, the request that earns it, the page's name); %(p)d is the
# origin's port.
PAGE_REFUSALS = [
    (414, b"GET http://127.0.0.1:%(p)d/" + b"a" * TARGET_MAX + b" HTTP/1.1\r\n"
          b"Host: 127.0.0.1\r\n\r\n", "urltoolong"),
    (431, b"GET http://127.0.0.1:%(p)d/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
          + b"c" * BLOCK_MAX + b"\r\n\r\n", "headertoolarge"),
    (505, b"GET http://127.0.0.1:%(p)d/ HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", "badversion"),
]

# What a template file of each name says: every value the built-in page
# names.
TEMPLATE_TEXT = b"<p>own page: @URLLIMIT@ @HEADERLIMIT@ @HTTP_VERSION@</p>"


@pytest.mark.parametrize("source", ["built-in", "template file"])
@pytest.mark.parametrize("status,request_text,name", PAGE_REFUSALS,
                         ids=[str(case[0]) for case in PAGE_REFUSALS])
def test_each_refusal_gets_the_page_that_says_what_was_wrong(proxy_factory, origin_factory,  # noqa: F811
                                                            workdir, status, request_text, name,
                                                            source):
    templates = ""
    if source == "template file":
        folder = os.path.join(workdir, "pages")
        os.makedirs(folder, exist_ok=True)
        for other in ("urltoolong", "headertoolarge", "badversion"):
            with open(os.path.join(folder, other + ".html"), "wb") as f:
                f.write(TEMPLATE_TEXT.replace(b"own page", other.encode()))
        templates = ("<templates><templatedir>%s</templatedir>" % folder + "".join(
            "<template><enabled>true</enabled><name>%s</name><file>%s.html</file>"
            "<mimetype>text/html</mimetype><status>%d</status></template>"
            % (other, other, code) for code, _, other in PAGE_REFUSALS) + "</templates>")
    proxy = proxy_factory(extra_sections=templates)
    origin = answering_origin(origin_factory)
    status_line, headers, page, rest = one_answer_then_close(
        proxy, request_text % {b"p": origin.port})
    assert status_line.startswith("HTTP/1.1 %d " % status), (status_line, page[:300])
    assert headers["content-type"] == "text/html" and rest == b""
    if source == "built-in":
        assert_refusal_page(page, status)
    else:
        # The entry of the page's name answers, with the values it names.
        values = {414: b"%d  " % TARGET_MAX, 431: b" %d " % BLOCK_MAX, 505: b"  HTTP/2.0"}
        assert page == b"<p>%s: %s</p>" % (name.encode(), values[status]), page[:300]
    assert origin.connections == 0
    native, _ = records(proxy, 1)
    record = parse_native(native[0])
    assert (record["status"], record["size"]) == (str(status), str(len(page)))


# ---------------------------------------------------------------------------
# An answer holding a bare CR.

# (name, the answer's header); "X-Injected" and the cookie must never reach
# the client.
BARE_CR_ANSWERS = [
    ("in the status line", b"HTTP/1.1 200 O\rX-Injected: 1\r\nContent-Length: 2\r\n\r\nok"),
    ("in a header name", b"HTTP/1.1 200 OK\r\nX-Na\rX-Injected: 1\r\nContent-Length: 2\r\n\r\nok"),
    ("in a header value", b"HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: s=1\r\nContent-Length: 2\r\n"
                          b"\r\nok"),
    ("in a skipped line", b"HTTP/1.1 200 OK\r\n skipped\rSet-Cookie: s=1\r\nContent-Length: 2\r\n"
                          b"\r\nok"),
    ("in a folded line", b"HTTP/1.1 200 OK\r\nX-A: a\r\n b\rX-Injected: 1\r\nContent-Length: 2\r\n"
                         b"\r\nok"),
    # The origin sends no more and waits for the next request.
    ("just before the end", b"HTTP/1.1 200 OK\r\nX-Injected: 1\r\nContent-Length: 2\r\n\r\r\nok"),
]


@pytest.mark.parametrize("name,answer", BARE_CR_ANSWERS, ids=[case[0] for case in BARE_CR_ANSWERS])
def test_an_answer_holding_a_bare_cr_is_a_bad_answer_and_its_connection_ends(
        proxy_factory, origin_factory, name, answer):  # noqa: F811
    # The origin keeps the connection of the broken answer open until the
    # client has had its answer (or long past the proxy's time-out).
    answered = threading.Event()

    def script(request, client):
        if request.startswith(b"GET /bad "):
            client.sendall(answer)
            answered.wait(2 * TIME_OUT)
        else:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")
    origin = origin_factory(script)
    # Refused as it comes, not when the time runs out nor when the origin
    # gives up its connection: the answer comes while the origin holds it,
    # and sooner than the time-out could run out.
    proxy = proxy_factory(timeout=TIME_OUT)
    try:
        with proxy.connect(timeout=20) as client:
            started = time.monotonic()
            client.sendall(b"GET http://127.0.0.1:%d/bad HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           % origin.port)
            reader = HttpReader(client)
            status_line, headers, page = reader.response()
            took = time.monotonic() - started
            assert took < TIME_OUT / 2, took
            assert status_line == "HTTP/1.1 502 Bad Gateway", (status_line, page[:300])
            assert not any(name.startswith("x-injected") or name == "set-cookie"
                           for name in headers)
            assert b"X-Injected" not in page and b"s=1" not in page
    finally:
        answered.set()
    assert wait_for(lambda: "Bad response from server" in proxy.log()), proxy.log()[-2000:]
    # The next request goes on a new connection: the one that carried the
    # broken answer is never used again.
    with proxy.connect(timeout=20) as client:
        client.sendall(b"GET http://127.0.0.1:%d/good HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Connection: close\r\n\r\n" % origin.port)
        assert HttpReader(client).response()[2] == b"good"
    assert origin.connections == 2
    native, _ = records(proxy, 2)
    # A record is written once its answer is out: the second request's may
    # come first.
    statuses = {parse_native(line)["url"].rsplit("/", 1)[1]: parse_native(line)["status"]
                for line in native}
    assert statuses == {"bad": "502", "good": "200"}, native


# ---------------------------------------------------------------------------
# A password in a request line that is refused, in whatever form made it
# refused: a blank or a tab in it (the line has a word too many, or a
# version word that is none), a '/', '?' or '#' in it (the URL's host and
# port read otherwise), a bare CR or a NUL in it, a target cut at its
# limit inside it, or a version not spoken. No log holds any piece of it -
# not the access logs, not the error log with its debug lines (which show
# the request's header) - and the records name the URL with "***" where
# the password stood.
PIECES = (b"Qz8pw", b"Xk4pw")
SECRET_FORMS = {
    "a blank in it": (b"GET ftp://user:Qz8pw Xk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                      "ftp://user:***"),
    "a tab in it": (b"GET ftp://user:Qz8pw\tXk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                    "ftp://user:***"),
    "a blank before it": (b"GET ftp://user: Qz8pwXk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                          "ftp://user:"),
    "a blank in it, no version": (b"GET ftp://user:Qz8pw Xk4pw@127.0.0.1:21/pub/", 400,
                                  "ftp://user:***"),
    "a slash in it": (b"GET ftp://user:Qz8pw/Xk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                      "ftp://user:***@127.0.0.1:21/pub/"),
    "a question mark in it": (b"GET ftp://user:Qz8pw?Xk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                              "ftp://user:***@127.0.0.1:21/pub/"),
    "a hash in it": (b"GET ftp://user:Qz8pw#Xk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                     "ftp://user:***@127.0.0.1:21/pub/"),
    "a bare CR in it": (b"GET ftp://user:Qz8pw\rXk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                        "ftp://user:***@127.0.0.1:21/pub/"),
    "a NUL in it": (b"GET ftp://user:Qz8pw\x00Xk4pw@127.0.0.1:21/pub/ HTTP/1.1", 400,
                    "ftp://user:***@127.0.0.1:21/pub/"),
    "the target cut inside it": (b"GET ftp://user:Qz8pw" + b"p" * TARGET_MAX
                                 + b"Xk4pw@127.0.0.1:21/pub/ HTTP/1.1", 414,
                                 "ftp://user:***" + CUT_MARK),
    "a version not spoken": (b"GET ftp://user:Qz8pwXk4pw@127.0.0.1:21/pub/ HTTP/2.0", 505,
                             "ftp://user:***@127.0.0.1:21/pub/"),
}


@pytest.mark.parametrize("form", list(SECRET_FORMS))
def test_no_log_holds_the_password_of_a_refused_request_line(daemon_factory, form):
    line, status, url = SECRET_FORMS[form]
    # Debug lines on: the error log shows every request's header.
    d = daemon_factory(extra_args=["-d", str(0x0FFFFFFF)]).start().wait_listening()
    answer = one_answer_then_close(d, line + b"\r\nHost: 127.0.0.1\r\n\r\n")
    assert answer[0].startswith("HTTP/1.1 %d " % status), answer[0]
    assert wait_for(lambda: len(native_lines(d)) == 1 and len(extended_lines(d)) == 1)
    record = parse_native(native_lines(d)[0])
    assert (record["status"], record["method"], record["url"]) == (str(status), "GET", url), \
        record
    assert '"GET %s" %d ' % (url, status) in extended_lines(d)[0], extended_lines(d)
    assert wait_for(lambda: "security: malformatted request header" in d.log()
                    or "header holding a NUL byte refused" in d.log()
                    or "target longer than" in d.log())
    for name, path in [("native", d.access_log), ("extended", d.extended_log),
                       ("error", d.error_log)]:
        with open(path, "rb") as f:
            text = f.read()
        for piece in PIECES:
            assert piece not in text, (name, text[-2000:])
