"""Rewrite rules through the daemon, against a scripted origin that echoes
the request it received: one table of rules and what the origin receives and
the client gets - request header, request body, response header and response
body (NUL bytes included, the length announced anew), content types, and the
"bypass" URL command."""
import pytest

from conftest import wait_for
from test_header_filter import echo, split
from test_keyword_filter import lines_ending
from test_request_road import origin_factory, raw_exchange  # noqa: F401 (fixture)


def rewrite_rule(pattern, replacement, targets, mime_type=""):
    return ("<rules><enabled>true</enabled><comment></comment><profiles></profiles>"
            "<mime_type>%(mime_type)s</mime_type><pattern>%(pattern)s</pattern>"
            "<replacement>%(replacement)s</replacement><targets>%(targets)s</targets></rules>"
            % locals())


RULES = (rewrite_rule(r"^User-Agent:\ [^\r\n]*", r"User-Agent: anonymous", "client_header")
         + rewrite_rule(r"password=\w+", "password=***", "post_body")
         + rewrite_rule(r"^Server:\ [^\r\n]*", r"Server: hidden", "server_header")
         + rewrite_rule(r"secret", "[removed]", "body", mime_type="^text/"))


def origin_script(request, client):
    """Answers with a body that names its content type in the path:
    /html -> text/html, /png -> image/png; the body is the request received
    followed by a NUL byte and "secret"."""
    kind = b"text/html" if b" /html" in request.split(b"\r\n")[0] else b"image/png"
    echo((b"Server: origin/1.0", b"Content-Type: " + kind), body=request + b"\0secret")(request,
                                                                                     client)


# path, request body, bypass -> what the origin's echo shows, what the body ends with
CASES = [
    ("/html", b"", False, [b"User-Agent: anonymous"], b"\0[removed]"),
    ("/png", b"", False, [b"User-Agent: anonymous"], b"\0secret"),
    ("/html", b"user=a&password=hunter2", False, [b"user=a&password=***"], b"\0[removed]"),
    # The "bypass" command is read once the request is in: the request's
    # header and body are rewritten already, the response is left alone.
    ("/html", b"user=a&password=hunter2", True,
     [b"User-Agent: anonymous", b"user=a&password=***"], b"\0secret"),
]


@pytest.mark.parametrize("path, post, bypass, upstream, tail", CASES)
def test_headers_and_bodies_rewritten(proxy_factory, origin_factory, path, post, bypass, upstream,
                                      tail):
    origin = origin_factory(origin_script)
    proxy = proxy_factory(extra_sections="<rewrite><enabled>true</enabled>%s</rewrite>" % RULES)
    host = b"%s127.0.0.1:%d" % (b"xx--bypass[w]." if bypass else b"", origin.port)
    method = b"POST" if post else b"GET"
    request = (b"%s http://%s%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: browser/2.0\r\n"
               b"Connection: close\r\n" % (method, host, path.encode(), host))
    if post:
        request += b"Content-Type: application/x-www-form-urlencoded\r\n"
        request += b"Content-Length: %d\r\n" % len(post)
    request += b"\r\n" + post
    lines, body = split(raw_exchange(proxy, request))
    assert lines[0].startswith(b"HTTP/1.1 200 "), lines
    assert (b"Server: origin/1.0" in lines) == bypass, lines
    assert (b"Server: hidden" in lines) == (not bypass), lines
    assert b"Content-Length: %d" % len(body) in lines, lines
    assert body.endswith(tail), body
    echoed = body[:-len(tail)]
    for expected in upstream:
        assert expected in echoed, (expected, echoed)
    if post:
        # The origin got the length of what it was sent.
        head, _, sent = echoed.partition(b"\r\n\r\n")
        assert b"Content-Length: %d" % len(sent) in head.split(b"\r\n"), head
    # The rule's pattern, its backslashes as the log writes them.
    log_line = "^Server:\\x5C [^\\x5Cr\\x5Cn]* matched 1 times in server header"
    if not bypass:
        assert wait_for(lambda: log_line in proxy.log(), 5)


# A pattern that backtracks past the match limit on a long run of "a" with no
# "b" right after it (a "b" further on keeps the search going).
RUN = b"a" * 40 + b"!b"
RUNAWAY_RULES = (rewrite_rule(r"(a+)+b", "X", "client_header,server_header,body,post_body")
                 + rewrite_rule(r"secret", "[removed]",
                                "client_header,server_header,body,post_body"))

# path -> the response body the origin sends, what the client gets, whether
# the pattern gave up on it.
RUNAWAY_BODIES = {
    "/found": (b"aab secret", b"X [removed]", False),
    "/gave-up": (b"secret " + RUN + b" secret", b"[removed] " + RUN + b" [removed]", True),
    # Left as far as rewritten: the match before the run is replaced, the
    # one after it is never reached.
    "/gave-up-after": (b"aab " + RUN + b" aab", b"X " + RUN + b" aab", True),
}


def runaway_line(what, url):
    return "rewrite: %s passed unexamined (pattern gave up): %s" % (what, url)


def test_pattern_that_gives_up_leaves_the_body_as_far_as_rewritten(proxy_factory,
                                                                    origin_factory):  # noqa: F811
    def script(request, client):
        name = request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode()
        echo((b"Content-Type: text/html",), body=RUNAWAY_BODIES["/" + name][0])(request, client)

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections="<rewrite><enabled>true</enabled>%s</rewrite>"
                                         % RUNAWAY_RULES)
    for path, (_, expected, gave_up) in RUNAWAY_BODIES.items():
        request = (b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                   b"Connection: close\r\n\r\n" % (origin.port, path.encode(), origin.port))
        lines, body = split(raw_exchange(proxy, request))
        assert lines[0].startswith(b"HTTP/1.1 200 "), (path, lines)
        assert body == expected, (path, body)
        assert b"Content-Length: %d" % len(expected) in lines, (path, lines)
    for path, (_, _, gave_up) in RUNAWAY_BODIES.items():
        line = runaway_line("body", "http://127.0.0.1:%d%s" % (origin.port, path))
        assert wait_for(lambda: lines_ending(proxy, line) >= gave_up, 5), path
        assert lines_ending(proxy, line) == gave_up, (path, proxy.log())


def test_pattern_that_gives_up_on_every_target(proxy_factory, origin_factory):  # noqa: F811
    """One request whose header and body, and whose answer's header and body,
    each hold the run: every text is rewritten by the neighbouring rule and
    has its own line - the request body and the response body are two
    bodies."""
    origin = origin_factory(echo((b"X-Server: secret " + RUN,)))
    proxy = proxy_factory(extra_sections="<rewrite><enabled>true</enabled>%s</rewrite>"
                                         % RUNAWAY_RULES)
    post = b"secret " + RUN
    request = (b"POST http://127.0.0.1:%d/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               b"X-Note: secret %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
               % (origin.port, origin.port, RUN, len(post), post))
    lines, body = split(raw_exchange(proxy, request))
    assert lines[0].startswith(b"HTTP/1.1 200 "), lines
    assert b"X-Server: [removed] " + RUN in lines, lines
    # What the origin received, echoed back (and rewritten once more).
    head, _, sent = body.partition(b"\r\n\r\n")
    assert b"X-Note: [removed] " + RUN in head.split(b"\r\n"), head
    assert sent == b"[removed] " + RUN, sent
    assert b"secret" not in body
    url = "http://127.0.0.1:%d/echo" % origin.port
    for what, count in (("client header", 1), ("server header", 1), ("body", 2)):
        line = runaway_line(what, url)
        assert wait_for(lambda: lines_ending(proxy, line) >= count, 5), (what, proxy.log())
        assert lines_ending(proxy, line) == count, (what, proxy.log())
