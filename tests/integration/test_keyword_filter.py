"""Keyword scoring through the daemon: a table of bodies (UTF-8 and UTF-16
pages, bodies in every content coding a browser decodes and stacks of them,
a body holding a NUL byte, plain text) against
one set of rules, each with the score it earns, what the client receives (the
page, or the block page with 403) and the exact access-log record, through
curl and Chromium; patterns that give up; and the shipped configuration,
which scores nothing. Pages in every charset are test_keyword_charsets'."""
import gzip
import re
import subprocess
import zlib

import pytest

from codings import brotli, decode, gzipped, zstd
from browser import chromium  # noqa: F401 (fixture)
from conftest import CONFIG, Daemon, wait_for
from test_request_road import origin_factory, raw_exchange  # noqa: F401 (fixture)
from test_url_filter import log_lines, without_times
from test_url_command_pages import keywords

THRESHOLD = 10
RULES = [
    ("gambling", "text/html", "casino", 6),
    ("cards", "", "poker", 5),
    ("good cause", "", "charity", -5),
    ("any plain text", "text/plain", "", 5),  # no body pattern: counts for every buffered text
    ("never", "^video/", "casino", 100),
]

# name -> Content-Type, Content-Encoding, body (bytes), the score, blocked.
BODIES = {
    "under": ("text/html", None, b"<p>casino night</p>", 6, False),
    "over": ("text/html", None, b"<p>Casino and POKER</p>", 11, True),
    "cancelled": ("text/html", None, b"casino poker for charity", 6, False),
    "equal": ("text/plain", None, b"poker", 10, True),
    "plain-only": ("text/plain", None, b"nothing to see", 5, False),
    "gzip-over": ("text/html; charset=utf-8", "gzip",
                  gzip.compress(b"<p>casino</p>" + b" " * 5000 + b"<p>poker</p>"), 11, True),
    "gzip-under": ("text/html", "gzip", gzip.compress(b"<p>poker</p>"), 5, False),
    "utf16-bom": ("text/html", None,
                  b"\xff\xfe" + "<p>casino poker</p>".encode("utf-16-le"), 11, True),
    "utf16-charset": ("text/html; charset=UTF-16BE", None,
                      "<p>casino poker</p>".encode("utf-16-be"), 11, True),
    "nul-first": ("text/html", None, b"\0<p>casino poker</p>", 11, True),
    "nul-between": ("text/html", None, b"<p>casino</p>\0<p>poker</p>", 11, True),
    # No type: sniffed, as a browser sniffs it, as plain text (scored by the
    # plain-text rule; the HTML rule does not apply), or as HTML.
    "no-type": (None, None, b"poker casino", 10, True),
    "no-type-html": (None, None, b"<p>poker casino</p>", 11, True),
    "unknown-type-html": ("unknown/unknown", None, b"<p>c&#97;sino</p>", 6, False),
    "image": ("image/png", None, b"casino", 0, False),
    # Codings the proxy undoes, and one it cannot: that body is scored as
    # it came.
    "identity-over": ("text/html", "identity", b"<p>Casino and POKER</p>", 11, True),
    "zlib-deflate-over": ("text/html", "deflate", zlib.compress(b"<p>casino poker</p>"), 11, True),
    "raw-deflate-over": ("text/html", "deflate", zlib.compress(b"<p>casino poker</p>")[2:-4], 11,
                         True),
    "unknown-over": ("text/html", "x-unknown", b"<p>Casino and POKER</p>", 11, True),
    # Two codings, applied one after the other, are both undone.
    "layered-over": ("text/html", "deflate, gzip",
                     gzip.compress(zlib.compress(b"<p>casino poker</p>")), 11, True),
    # Brotli and zstd, which the proxy never asks for and browsers decode.
    "br-over": ("text/html", "br", brotli(b"<p>casino poker</p>"), 11, True),
    "br-under": ("text/html", "br", brotli(b"<p>poker</p>"), 5, False),
    "zstd-over": ("text/html", "zstd", zstd(b"<p>Casino and POKER</p>"), 11, True),
    "zstd-under": ("text/html", "ZSTD", zstd(b"<p>casino</p>"), 6, False),
    "gzip-br-over": ("text/html", "gzip, br", brotli(gzipped(b"<p>casino poker</p>")), 11, True),
    "br-gzip-over": ("text/html", "br, gzip", gzipped(brotli(b"<p>casino poker</p>")), 11, True),
    "zstd-gzip-under": ("text/html", "zstd, gzip", gzipped(zstd(b"<p>poker</p>")), 5, False),
}


def origin_script(request, client):
    name = request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode()
    content_type, encoding, body = BODIES[name][:3]
    lines = ["HTTP/1.1 200 OK", "Content-Length: %d" % len(body)]
    if content_type is not None:
        lines.append("Content-Type: " + content_type)
    if encoding is not None:
        lines.append("Content-Encoding: " + encoding)
    client.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def fetch(proxy, url, *extra):
    result = subprocess.run(
        ["curl", "-sS", "-g", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
         "-D", "/dev/stderr", "-o", "-"] + list(extra) + [url], capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    status = int(re.findall(rb"^HTTP/1\.[01] (\d+)", result.stderr, re.M)[-1])
    return status, result.stderr.decode("latin-1"), result.stdout


@pytest.mark.parametrize("accepted", [None, "gzip", "gzip, deflate, br, zstd"],
                         ids=["identity", "accepts-gzip", "accepts-all"])
def test_bodies_by_rules_scores_and_verdicts(proxy_factory, origin_factory,  # noqa: F811
                                             accepted):
    origin = origin_factory(origin_script)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    extra = ("-H", "Accept-Encoding: " + accepted) if accepted else ()
    for name, (content_type, encoding, body, score, blocked) in BODIES.items():
        url = "http://127.0.0.1:%d/%s" % (origin.port, name)
        before = len(log_lines(proxy.extended_log))
        status, headers, received = fetch(proxy, url, *extra)
        assert wait_for(lambda: len(log_lines(proxy.extended_log)) > before, 5), name
        record = without_times(log_lines(proxy.access_log)[-1])
        extended = log_lines(proxy.extended_log)[-1]
        if blocked:
            assert status == 403, (name, headers)
            assert b"<title>Page Blocked</title>" in received, (name, received[:300])
            assert (b"Filter: KeyWord Filter<br>\nReason: score: %d exceeded threshold: %d"
                    % (score, THRESHOLD)) in received, (name, received)
            # Refused, with the size and type of the page the client got,
            # whatever the refused body's.
            assert record == ("127.0.0.1 TCP_DENIED/403 %d GET %s anonymous@127.0.0.1 "
                              "DIRECT/kestrivan text/html" % (len(received), url)), (name, record)
            assert ' "keyword-filter %d" ' % score in extended, (name, extended)
            assert "blocked: [IP: 127.0.0.1] score:%d threshold:%d" % (score, THRESHOLD) \
                in proxy.log()
        else:
            assert status == 200, (name, headers)
            # Scored decoded; passed on in codings only to a client that
            # accepts every one of them.
            sent = re.search(r"^Content-Encoding: *(.*?)\r?$", headers, re.M | re.I)
            sent = sent.group(1) if sent else None
            assert sent is None or all(coding.strip() in (accepted or "").split(", ")
                                       for coding in sent.lower().split(",")), (name, headers)
            assert decode(sent, received) == decode(encoding, body), name
            assert record.startswith("127.0.0.1 TCP_MISS/200 "), (name, record)
            assert "keyword-filter" not in extended, (name, extended)
    line = ("keyword filter: body passed unexamined (not decodable): http://127.0.0.1:%d/%s"
            % (origin.port, "unknown-over"))
    assert proxy.log().count(line) == 1


def test_score_page_for_the_table(proxy_factory, origin_factory):  # noqa: F811
    origin = origin_factory(origin_script)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    for name, (_, _, _, score, _) in BODIES.items():
        status, _, page = fetch(proxy, "http://xx--score.127.0.0.1:%d/%s" % (origin.port, name))
        assert status == 200, name
        assert b"<tr><td align=\"center\">%d</td></tr>" % score in page, (name, page)


def test_chromium_shows_the_refusal_in_place_of_a_brotli_page_with_the_words(
        proxy_factory, origin_factory, chromium):  # noqa: F811
    """A browser decodes brotli whether or not it asked for it: the page over
    the threshold is the refusal page it shows, the one under it shows its
    text."""
    from selenium.webdriver.common.by import By

    def script(request, client):
        name = request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode()
        if name not in BODIES:
            client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        origin_script(request, client)

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    driver = chromium(proxy.port, loopback=True)
    for name, shown, hidden in (("br-over", "score: 11 exceeded threshold: 10", "casino"),
                                ("zstd-over", "score: 11 exceeded threshold: 10", "casino"),
                                ("br-under", "poker", "Page Blocked")):
        driver.get("http://127.0.0.1:%d/%s" % (origin.port, name))
        text = driver.find_element(By.TAG_NAME, "body").text
        assert shown in text, (name, text)
        assert hidden.lower() not in driver.page_source.lower(), (name, driver.page_source)
        if name.endswith("-over"):
            assert driver.title == "Page Blocked", (name, driver.title)


def test_bypass_and_switched_off_section_score_nothing(proxy_factory, origin_factory):  # noqa: F811
    origin = origin_factory(origin_script)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    # curl takes no brackets in a host name: the request is written out.
    host = b"xx--bypass[k].127.0.0.1:%d" % origin.port
    answer = raw_exchange(proxy, b"GET http://%s/over HTTP/1.1\r\nHost: %s\r\n"
                                 b"Connection: close\r\n\r\n" % (host, host))
    assert answer.startswith(b"HTTP/1.1 200 "), answer
    assert answer.endswith(b"\r\n\r\n" + BODIES["over"][2]), answer

    off = keywords(THRESHOLD, *RULES).replace("<enabled>true</enabled><threshold>",
                                              "<enabled>false</enabled><threshold>")
    proxy = proxy_factory(extra_sections=off)
    status, _, received = fetch(proxy, "http://127.0.0.1:%d/over" % origin.port)
    assert (status, received) == (200, BODIES["over"][2])


def test_shipped_configuration_scores_nothing(workdir, origin_factory):  # noqa: F811
    """The defaults serve out of the box: the section is there, switched
    off, without rules."""
    with open(CONFIG) as f:
        shipped = f.read()
    assert re.search(r"<keywords-filtering>\s*<enabled>false</enabled>", shipped), shipped
    origin = origin_factory(origin_script)
    daemon = Daemon(workdir, config=CONFIG)
    daemon.start()
    try:
        daemon.wait_listening()
        status, _, received = fetch(daemon, "http://127.0.0.1:%d/over" % origin.port)
        assert (status, received) == (200, BODIES["over"][2])
        assert "score:" not in daemon.log()
    finally:
        daemon.stop()


# A pattern that backtracks past the match limit on a long run of "a" with no
# "b" right after it (a "b" further on keeps the search going), and one that
# does the same on a Content-Type, beside patterns that search as usual.
RUN = b"a" * 40 + b"!b"
RUNAWAY_RULES = [
    ("runaway", "", "(a+)+b", 50),
    ("runaway type", "(x+)+y", "", 50),
    ("cards", "", "poker", 5),
    ("gambling", "", "casino", 6),
]
RUNAWAY_TYPE = "text/" + "x" * 40 + "!y"

# name -> Content-Type, body, the score, blocked, whether a pattern gave up.
RUNAWAY_BODIES = {
    "found": ("text/html", b"aab poker", 55, True, False),
    "gave-up": ("text/html", b"poker " + RUN, 5, False, True),
    # A match found after the run is never reached.
    "gave-up-first": ("text/html", b"poker " + RUN + b" aab", 5, False, True),
    "gave-up-over": ("text/html", b"poker casino " + RUN, 11, True, True),
    "type-gave-up": (RUNAWAY_TYPE, b"poker", 5, False, True),
    "type-gave-up-over": (RUNAWAY_TYPE, b"poker casino", 11, True, True),
    "nothing": ("text/html", b"nothing", 0, False, False),
}


def lines_ending(daemon, text):
    """How many lines of the daemon's error log end with text (a line for
    "/x" is no line for "/x-y")."""
    return sum(1 for line in daemon.log().splitlines() if line.endswith(text))


def runaway_origin(request, client):
    name = request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode()
    content_type, body = RUNAWAY_BODIES[name][:2]
    client.sendall(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                    "Cache-Control: no-store\r\n\r\n" % (content_type, len(body))).encode()
                   + body)


def test_pattern_that_gives_up_scores_nothing_and_is_logged(proxy_factory,
                                                            origin_factory):  # noqa: F811
    """A body on which a pattern gives up is scored on the rules that could
    tell, its verdict taken from that score, and passes that pattern
    unexamined: one line per body, every time such a body comes."""
    origin = origin_factory(runaway_origin)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RUNAWAY_RULES))

    def line(name):
        return ("keyword filter: body passed unexamined (pattern gave up): "
                "http://127.0.0.1:%d/%s" % (origin.port, name))

    for name, (_, body, score, blocked, gave_up) in RUNAWAY_BODIES.items():
        url = "http://127.0.0.1:%d/%s" % (origin.port, name)
        status, headers, received = fetch(proxy, url)
        if blocked:
            assert status == 403, (name, headers)
            assert (b"Reason: score: %d exceeded threshold: %d" % (score, THRESHOLD)) in received, \
                (name, received)
        else:
            assert (status, received) == (200, body), (name, headers)
    for name, (_, _, _, _, gave_up) in RUNAWAY_BODIES.items():
        expected = 1 if gave_up else 0
        assert wait_for(lambda: lines_ending(proxy, line(name)) >= expected, 5), name
        assert lines_ending(proxy, line(name)) == expected, (name, proxy.log())
    # A second body is a second line.
    assert fetch(proxy, "http://127.0.0.1:%d/gave-up" % origin.port)[0] == 200
    assert wait_for(lambda: lines_ending(proxy, line("gave-up")) == 2, 5), proxy.log()
    # The score page tells the same scores.
    for name, (_, _, score, _, _) in RUNAWAY_BODIES.items():
        status, _, page = fetch(proxy, "http://xx--score.127.0.0.1:%d/%s" % (origin.port, name))
        assert b"<tr><td align=\"center\">%d</td></tr>" % score in page, (name, page)
