"""Long header lines through the real daemon: any line that fits the header
block (65,536 characters unless the general section's maxheadersize says
otherwise) passes whole, in a request to the origin and in a response to
the client, whatever the field; a block beyond it is refused (431 for a
request, the "badresponse" page for a response), with the limit in the log.
A response that sets four cookies of 4 KB reaches the client whole, and a
browser on a site that sets three cookies of 4 KB on each of two pages
keeps loading its pages. A header that comes back from an ICAP service
with the service's own lines is taken back whole."""
import re

import pytest

from browser import chromium, wait_for_element  # noqa: F401 (pytest fixture)
from conftest import ScriptedHTTPServer, wait_for
from test_interface_config_cache import admin, login, page  # noqa: F401 (pytest fixture)
from test_icap import icap_factory, icap_section  # noqa: F401 (pytest fixture)
from test_request_road import origin_factory, raw_exchange  # noqa: F401 (pytest fixture)

BLOCK_MAX = 65536


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory()


def request_head(port, lines):
    return (b"GET http://127.0.0.1:%d/long HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Connection: close\r\n" % (port, port)) + lines


def value_of(name, length):
    """A value making the line "<name>: <value>" `length` characters long."""
    return b"v" * (length - len(name) - 2)


# The length of the long line (the Cookie line squid passes and Chromium
# sends after a site set six 4 KB cookies; "limit": the line that fills the
# header block to the last character, "over": one character more) x the
# direction x the field.
LENGTHS = [4088, 24432, 61440, "limit", "over"]
FIELDS = {"request": [b"Cookie", b"X-Long"], "response": [b"Set-Cookie", b"X-Long"]}
CASES = [(length, direction, field) for length in LENGTHS for direction in FIELDS
         for field in FIELDS[direction]]


@pytest.mark.parametrize("length,direction,field", CASES,
                         ids=["%s-%s-%s" % (l, d, f.decode()) for l, d, f in CASES])
def test_long_lines_pass_whole_up_to_the_block_limit(proxy, origin_factory, length, direction,
                                                     field):
    body = b"long lines\n"
    answer_lines = []

    def script(request, client):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
        for line in answer_lines:
            head += line + b"\r\n"
        client.sendall(head + b"\r\n" + body)

    origin = origin_factory(script)
    # The block's other lines: the request's as the client sends them, the
    # response's as the origin sends them.
    base = (request_head(origin.port, b"") if direction == "request"
            else b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body))
    if length in ("limit", "over"):
        # Every line before the empty one counts with its CRLF.
        size = BLOCK_MAX - len(base) - 2 + (1 if length == "over" else 0)
    else:
        size = length
    line = field + b": " + b"c=" + value_of(field, size)[2:]
    assert len(line) == size
    if direction == "request":
        answer = raw_exchange(proxy, request_head(origin.port, line + b"\r\n") + b"\r\n")
    else:
        answer_lines.append(line)
        answer = raw_exchange(proxy, request_head(origin.port, b"") + b"\r\n")

    if length != "over":
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
        assert answer.endswith(b"\r\n\r\n" + body)
        if direction == "request":
            assert len(origin.requests) == 1
            assert b"\r\n" + line + b"\r\n" in origin.requests[0]
        else:
            assert b"\r\n" + line + b"\r\n" in answer
        return
    if direction == "request":
        assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), answer[:200]
        assert origin.requests == []
        assert wait_for(lambda: "request: header longer than %d characters refused" % BLOCK_MAX
                        in proxy.log())
    else:
        assert answer.startswith(b"HTTP/1.1 502 "), answer[:200]
        assert line not in answer
        assert wait_for(lambda: "response: header longer than %d characters refused" % BLOCK_MAX
                        in proxy.log())


# Blocks of many lines: (direction, the lines). Four cookies of 4 KB set
# at once, and 60 KB of header in lines of 4 KB.
MANY_LINES = {
    "four 4 KB cookies": ("response", [b"Set-Cookie: c%d=%s; Path=/" % (n, b"%d" % n * 4000)
                                       for n in range(4)]),
    "60 KB response": ("response", [b"X-Part-%02d: %s" % (n, b"p" * 4082) for n in range(15)]),
    "60 KB request": ("request", [b"X-Part-%02d: %s" % (n, b"p" * 4082) for n in range(15)]),
}


@pytest.mark.parametrize("name", list(MANY_LINES))
def test_blocks_of_many_long_lines_pass_whole(proxy, origin_factory, name):
    direction, lines = MANY_LINES[name]
    body = b"many lines\n"

    def script(request, client):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
        if direction == "response":
            head += b"".join(line + b"\r\n" for line in lines)
        client.sendall(head + b"\r\n" + body)

    origin = origin_factory(script)
    extra = b"".join(line + b"\r\n" for line in lines) if direction == "request" else b""
    answer = raw_exchange(proxy, request_head(origin.port, extra) + b"\r\n")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    assert answer.endswith(b"\r\n\r\n" + body)
    received = origin.requests[0] if direction == "request" else answer
    # Every line whole and in order.
    assert b"\r\n" + b"\r\n".join(lines) + b"\r\n" in received


def test_the_block_limit_is_set_on_the_general_form_within_its_range(admin,  # noqa: F811
                                                                     origin_factory):
    body = b"set limit\n"

    def script(request, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    origin = origin_factory(script)

    def status_of(block_size):
        base = request_head(origin.port, b"")
        line = b"Cookie: c=" + b"v" * (block_size - len(base) - len(b"Cookie: c=\r\n")) + b"\r\n"
        answer = raw_exchange(admin, request_head(origin.port, line) + b"\r\n")
        return int(answer.split(b" ", 2)[1])

    cookie, token = login(admin)
    form = page(admin, "/config", {"section": "general"}, cookie=cookie)[2]
    # The form shows the field with its default.
    assert re.search(r'Header size.*?<input type="text" name="F5" size="\d+" value="64K">', form,
                     re.S), form
    fields = dict(re.findall(r'<input type="text" name="(F\d)" size="\d+" value="([^"]*)">', form))
    assert sorted(fields) == ["F0", "F1", "F2", "F3", "F4", "F5"], fields
    assert (status_of(BLOCK_MAX), status_of(BLOCK_MAX + 1)) == (200, 431)

    def post(size):
        return page(admin, "/config", dict(fields, F5=size, section="general", action="global",
                                           token=token), cookie=cookie)[2]

    post("128K")
    assert (status_of(128 * 1024), status_of(128 * 1024 + 1)) == (200, 431)
    assert wait_for(lambda: "request: header longer than 131072 characters refused"
                    in admin.log()), admin.log()[-2000:]
    # Out of its range the value is refused, naming it; the limit in force
    # stays.
    for refused in ("8K", "2M"):
        answer = post(refused)
        assert "Header size must be a size from 16K to 1M" in answer, answer[-3000:]
        assert status_of(128 * 1024) == 200
    post("16K")
    assert (status_of(16 * 1024), status_of(16 * 1024 + 1)) == (200, 431)
    assert len(origin.requests) == 5


# Large blocks pipelined on one kept-alive connection, sent in one write:
# each request is read whole from the bytes that came with the ones before
# it, and its answer (with a large header of its own) goes back in turn; a
# block beyond the limit after them gets its 431 once the others are
# answered.
def answers_in(data):
    """The (status line, header, body) of each answer in data, in order."""
    found = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"\r\nContent-Length: *(\d+)", head, re.I).group(1))
        found.append((head.split(b"\r\n", 1)[0], head, rest[:length]))
        data = rest[length:]
    return found


def test_large_blocks_pipelined_on_one_connection(proxy, origin_factory):
    def script(request, client):
        path = request.split(b" ", 2)[1].rsplit(b"/", 1)[1]
        body = b"answer " + path + b"\n"
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nSet-Cookie: s=%s\r\n\r\n%s"
                       % (len(body), path * 30000, body))

    origin = origin_factory(script)
    sizes = [30000, BLOCK_MAX - 200, 30000, BLOCK_MAX + 1]
    requests = b""
    for number, size in enumerate(sizes):
        head = (b"GET http://127.0.0.1:%d/%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                % (origin.port, number, origin.port))
        requests += head + b"Cookie: c=" + b"%d" % number * (size - len(head) - 12) + b"\r\n\r\n"
    answers = answers_in(raw_exchange(proxy, requests))
    assert [a[0] for a in answers] == [b"HTTP/1.1 200 OK"] * 3 + [
        b"HTTP/1.1 431 Request Header Fields Too Large"], [a[1][:100] for a in answers]
    for number in range(3):
        assert answers[number][2] == b"answer %d\n" % number
        assert b"\r\nSet-Cookie: s=" + b"%d" % number * 30000 + b"\r\n" in answers[number][1]
        cookie = b"Cookie: c=" + b"%d" % number * (sizes[number] - 100)
        assert cookie in origin.requests[number]
    assert len(origin.requests) == 3


COOKIE_SIZE = 4000


def cookie_site():
    """A site whose pages /set0 and /set1 set three cookies of 4,000 bytes
    each (the most a browser keeps of one), and whose page /later says how
    many of the six came back whole."""
    values = {"c%d" % n: ("%d" % n) * (COOKIE_SIZE - 3) for n in range(6)}

    def answer(handler):
        if handler.path.startswith("/set"):
            page = b"<html><body><p id='set'>set</p></body></html>"
            handler.send_response(200)
            first = 3 * int(handler.path[4:])
            for name in ["c%d" % n for n in range(first, first + 3)]:
                handler.send_header("Set-Cookie", "%s=%s; Path=/" % (name, values[name]))
        else:
            sent = handler.headers.get("Cookie", "")
            pairs = dict(p.strip().split("=", 1) for p in sent.split(";") if "=" in p)
            whole = sum(1 for name, value in values.items() if pairs.get(name) == value)
            page = b"<html><body><p id='whole'>%d</p></body></html>" % whole
            handler.send_response(200)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Content-Length", str(len(page)))
        handler.end_headers()
        handler.wfile.write(page)

    return ScriptedHTTPServer(answer)


def test_a_browser_keeps_a_site_with_six_large_cookies(proxy, chromium):
    from selenium.webdriver.common.by import By

    site = cookie_site()
    try:
        browser = chromium(proxy.port, loopback=True)
        for page in ("/set0", "/set1"):
            browser.get("http://127.0.0.1:%d%s" % (site.port, page))
            assert wait_for_element(browser, By.ID, "set").text == "set"
        browser.get("http://127.0.0.1:%d/later" % site.port)
        assert wait_for_element(browser, By.ID, "whole").text == "6"
        # The Cookie line the browser sent carried all three, whole.
        later = [headers for path, headers in site.requests if path == "/later"]
        assert len(later) == 1 and len(later[0]["Cookie"]) > 6 * COOKIE_SIZE
    finally:
        site.stop()


# ---------------------------------------------------------------------------
# Through an ICAP service that sends the header back with a line of its own:
# a header the daemon took from its peer is never refused on its way back,
# however close to the block limit the peer's header came.

def icap_echo(method, headers, body):
    """The last encapsulated header (the request's for REQMOD, the
    response's for RESPMOD) and the body, back with a line of the service."""
    http_head = headers[:-2].rsplit(b"\r\n\r\n", 1)[-1] if headers.count(b"\r\n\r\n") > 1 \
        else headers[:-2]
    http_head = http_head.rstrip(b"\r\n") + b"\r\nX-Scanned: by the service\r\n\r\n"
    kind = b"req" if method == "REQMOD" else b"res"
    return (b"ICAP/1.0 200 OK\r\nISTag: \"echo\"\r\nEncapsulated: %s-hdr=0, %s-body=%d\r\n\r\n"
            % (kind, kind, len(http_head)) + http_head
            + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))


@pytest.mark.parametrize("length", [12288, "limit"])
@pytest.mark.parametrize("direction", ["request", "response"])
def test_long_lines_come_back_whole_from_an_icap_service(proxy_factory, origin_factory,  # noqa: F811
                                                         icap_factory, direction, length):
    body = b"long lines\n"
    answer_lines = []

    def script(request, client):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
        client.sendall(head + b"".join(line + b"\r\n" for line in answer_lines) + b"\r\n" + body)

    origin = origin_factory(script)
    icap = icap_factory(icap_echo)
    mode = "reqmod" if direction == "request" else "respmod"
    proxy = proxy_factory(extra_sections=icap_section(icap.port, mode, "/echo"))
    head = (b"POST http://127.0.0.1:%d/long HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Connection: close\r\nContent-Length: 4\r\n" % (origin.port, origin.port))
    base = (head if direction == "request"
            else b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body))
    size = BLOCK_MAX - len(base) - 2 if length == "limit" else length
    line = b"X-Long: " + value_of(b"X-Long", size)
    if direction == "request":
        answer = raw_exchange(proxy, head + line + b"\r\n\r\ndata")
    else:
        answer_lines.append(line)
        answer = raw_exchange(proxy, head + b"\r\ndata")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    assert answer.endswith(b"\r\n\r\n" + body)
    assert len(icap.requests) == 1
    if direction == "request":
        # The service's line shows that its answer, not a failure, went on.
        assert b"\r\n" + line + b"\r\n" in origin.requests[0]
        assert b"\r\nX-Scanned: by the service\r\n" in origin.requests[0]
    else:
        assert b"\r\n" + line + b"\r\n" in answer
        assert b"\r\nX-Scanned: by the service\r\n" in answer
    assert "header longer than" not in proxy.log()
    assert "encapsulated header incomplete" not in proxy.log()
