"""Keyword scoring through the daemon: a table of bodies (UTF-8 and UTF-16
pages, bodies in every content coding a browser decodes and stacks of them,
a body holding a NUL byte, plain text) against
one set of rules, each with the score it earns, what the client receives (the
page, or the block page with 403) and the exact access-log record; every
charset label browsers take crossed with a word in its script, and the other
readings of a page a browser makes (UTF-32, ISO-2022-JP escapes, NULs, a
<meta> charset, character references), through curl and Chromium; and the
shipped configuration, which scores nothing."""
import gzip
import os
import re
import subprocess
import urllib.parse
import zlib

import pytest

from codings import brotli, decode, gzipped, zstd
from browser import chromium  # noqa: F401 (fixture)
from conftest import CONFIG, SOURCE, Daemon, wait_for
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


# The type bodies of BODIES without one are sniffed as.
SNIFFED = {"no-type": "text/plain", "no-type-html": "text/html"}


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
            mime = content_type.split(";")[0] if content_type else SNIFFED[name]
            # Refused, with the bytes read from the origin and the type it
            # named, or the type it was sniffed as.
            assert record == ("127.0.0.1 TCP_DENIED/403 %d GET %s anonymous@127.0.0.1 "
                              "DIRECT/kestrivan %s" % (len(body), url, mime)), (name, record)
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


# ---------------------------------------------------------------------------
# Charsets: every label browsers take, each with a blocked word written in
# the script of its encoding (so that only a body read in that encoding
# shows it), refused; the same page with a harmless word passes with its
# bytes unchanged.

# encoding -> (Python codec, or None for bytes written by hand, the blocked
# word, the labels browsers take for it)
CHARSETS = {
    "UTF-8": ("utf-8", "казино", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 "
              "x-unicode20utf8"),
    "IBM866": ("cp866", "казино", "866 cp866 csibm866 ibm866"),
    "ISO-8859-2": ("iso8859_2", "kości", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 "
                   "iso_8859-2 iso_8859-2:1987 l2 latin2"),
    "ISO-8859-3": ("iso8859_3", "ŝanco", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 "
                   "iso_8859-3 iso_8859-3:1988 l3 latin3"),
    "ISO-8859-4": ("iso8859_4", "kazīno", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 "
                   "iso_8859-4 iso_8859-4:1988 l4 latin4"),
    "ISO-8859-5": ("iso8859_5", "казино", "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 "
                   "iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"),
    "ISO-8859-6": ("iso8859_6", "كازينو", "arabic asmo-708 csiso88596e csiso88596i "
                   "csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i iso-ir-127 "
                   "iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"),
    "ISO-8859-7": ("iso8859_7", "καζίνο", "csisolatingreek ecma-118 elot_928 greek greek8 "
                   "iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 "
                   "sun_eu_greek"),
    "ISO-8859-8": ("iso8859_8", "קזינו", "csiso88598e csisolatinhebrew hebrew iso-8859-8 "
                   "iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual"),
    "ISO-8859-8-I": ("iso8859_8", "קזינו", "csiso88598i iso-8859-8-i logical"),
    "ISO-8859-10": ("iso8859_10", "spilavíti", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 "
                    "iso885910 l6 latin6"),
    "ISO-8859-13": ("iso8859_13", "lošimų", "iso-8859-13 iso8859-13 iso885913"),
    "ISO-8859-14": ("iso8859_14", "siŵr", "iso-8859-14 iso8859-14 iso885914"),
    "ISO-8859-15": ("iso8859_15", "cœur", "csisolatin9 iso-8859-15 iso8859-15 iso885915 "
                    "iso_8859-15 l9"),
    "ISO-8859-16": ("iso8859_16", "păcănele", "iso-8859-16"),
    "KOI8-R": ("koi8_r", "казино", "cskoi8r koi koi8 koi8-r koi8_r"),
    "KOI8-U": ("koi8_u", "казино", "koi8-ru koi8-u"),
    "macintosh": ("mac_roman", "café", "csmacintosh mac macintosh x-mac-roman"),
    "windows-874": ("cp874", "คาสิโน", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 "
                    "windows-874"),
    "windows-1250": ("cp1250", "kości", "cp1250 windows-1250 x-cp1250"),
    "windows-1251": ("cp1251", "казино", "cp1251 windows-1251 x-cp1251"),
    "windows-1252": ("cp1252", "café", "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 "
                     "iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 "
                     "latin1 us-ascii windows-1252 x-cp1252"),
    "windows-1253": ("cp1253", "καζίνο", "cp1253 windows-1253 x-cp1253"),
    "windows-1254": ("cp1254", "şans", "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 "
                     "iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254"),
    "windows-1255": ("cp1255", "קזינו", "cp1255 windows-1255 x-cp1255"),
    "windows-1256": ("cp1256", "كازينو", "cp1256 windows-1256 x-cp1256"),
    "windows-1257": ("cp1257", "lošimų", "cp1257 windows-1257 x-cp1257"),
    "windows-1258": ("cp1258", "đánh", "cp1258 windows-1258 x-cp1258"),
    "x-mac-cyrillic": ("mac_cyrillic", "казино", "x-mac-cyrillic x-mac-ukrainian"),
    "GBK": ("gbk", "赌场", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk "
            "iso-ir-58 x-gbk"),
    "gb18030": ("gb18030", "赌场", "gb18030"),
    "Big5": ("big5hkscs", "賭場", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"),
    "EUC-JP": ("euc_jp", "カジノ", "cseucpkdfmtjapanese euc-jp x-euc-jp"),
    "ISO-2022-JP": ("iso2022_jp", "カジノ", "csiso2022jp iso-2022-jp"),
    "Shift_JIS": ("cp932", "カジノ", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis "
                  "windows-31j x-sjis"),
    "EUC-KR": ("cp949", "카지노", "cseuckr csksc56011987 euc-kr iso-ir-149 korean "
               "ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"),
    "UTF-16BE": ("utf-16-be", "казино", "unicodefffe utf-16be"),
    "UTF-16LE": ("utf-16-le", "казино", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff "
                 "utf-16 utf-16le"),
    # A browser shows one U+FFFD for these; the bytes as received are still
    # searched.
    "replacement": ("latin-1", "casino", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext "
                    "iso-2022-kr replacement"),
    "x-user-defined": ("latin-1", "casino", "x-user-defined"),
}

CHARSET_THRESHOLD = 10


def as_xml(text):
    """Text for the configuration, with every non-ASCII character a
    character reference (the file's own encoding then plays no part)."""
    return "".join(c if ord(c) < 128 else "&#%d;" % ord(c) for c in text)


CHARSET_RULES = [("word %d" % i, "", as_xml(word), CHARSET_THRESHOLD) for i, word in
                 enumerate(sorted({word for _, word, _ in CHARSETS.values()}))]


def page(codec, word):
    return ("<html><body><p>%s</p></body></html>" % word).encode(codec)


# name -> (Content-Type, body, refused): the blocked word in each label's
# encoding, and a clean page (the word reversed) per encoding.
CHARSET_PAGES = {}
for encoding, (codec, word, labels) in CHARSETS.items():
    for label in labels.split():
        CHARSET_PAGES["%s/%s" % (encoding, label)] = (
            "text/html; charset=%s" % label, page(codec, word), True)
    CHARSET_PAGES["%s/clean" % encoding] = (
        "text/html; charset=%s" % labels.split()[-1], page(codec, word[::-1]), False)

# What else a browser reads a page by: a word in ASCII behind a UTF-16
# label only browsers know, UTF-32 by its mark or its label (no browser
# encoding: read as UTF-16LE by the mark, else byte by byte, its NULs
# dropped), an ISO-2022-JP escape inside the word, a NUL inside it, a label
# in a <meta> or quoted, and a label in any case.
WORD_PAGE = "<html><body><p>casino</p></body></html>"
CHARSET_FORMS = {
    "unicode": ("text/html; charset=unicode", WORD_PAGE.encode("utf-16-le"), True),
    "ucs-2": ("text/html; charset=ucs-2", WORD_PAGE.encode("utf-16-le"), True),
    "utf-32le-mark": ("text/html", b"\xff\xfe\0\0" + WORD_PAGE.encode("utf-32-le"), True),
    "utf-32be-mark-label": ("text/html; charset=utf-32",
                            b"\0\0\xfe\xff" + WORD_PAGE.encode("utf-32-be"), True),
    "utf-32le-label": ("text/html; charset=utf-32le", WORD_PAGE.encode("utf-32-le"), True),
    "iso-2022-jp-escape": ("text/html; charset=iso-2022-jp", b"<p>cas\x1b(Bino</p>", True),
    "iso-2022-jp-roman": ("text/html; charset=ISO-2022-JP", b"<p>cas\x1b(Jino</p>", True),
    "nul-inside": ("text/html", b"<p>cas\0ino</p>", True),
    "nuls-inside": ("text/plain", b"c\0a\0s\0\0i\0n\0o", True),
    "meta": ("text/html", b'<html><head><meta charset="koi8-r"></head><p>'
             + "казино".encode("koi8_r") + b"</p>", True),
    "meta-http-equiv": (None, b'<meta http-equiv="Content-Type" content="text/html; '
                              b'charset=Shift_JIS"><p>' + "カジノ".encode("cp932"), True),
    "quoted": ('text/html; charset="KOI8-R"', page("koi8_r", "казино"), True),
    "header-over-meta": ("text/html; charset=koi8-r", b'<meta charset="utf-8"><p>'
                         + "казино".encode("koi8_r"), True),
    "clean-nul": ("text/html", b"<p>cas\0 ino</p>", False),
    "clean-utf-32": ("text/html", b"\xff\xfe\0\0" + "<p>onisac</p>".encode("utf-32-le"), False),
}
# Character references, which a browser resolves in a page it parses as
# markup, after decoding its charset and before dropping its NULs: decimal,
# hexadecimal, without ';', cut by the end of the body, named (Latin-1 ones
# also without ';', and the later names: Cyrillic letters, which no HTML 4
# name spells), beside a NUL, in UTF-16, windows-1252 and windows-1251, in
# XHTML. In plain text, or escaped as "&amp;#97;", the browser shows them as
# written; a clean page of the later names (the longest, those of two
# characters, which take more bytes resolved than written) passes as sent.
XHTML_PAGE = (b'<?xml version="1.0" encoding="utf-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml">'
              b"<head><title>x</title></head><body><p>c&#97;sino</p></body></html>")
CHARSET_FORMS.update({
    "ref-decimal": ("text/html", b"<p>c&#97;sino</p>", True),
    "ref-decimal-zeros": ("text/html", b"<p>c&#00097;sino</p>", True),
    "ref-hex": ("text/html", b"<p>&#x63;asino</p>", True),
    "ref-hex-capital": ("text/html", b"<p>casin&#X6F;</p>", True),
    "ref-no-semicolon": ("text/html", b"<p>c&#97sino</p>", True),
    "ref-cut": ("text/html", b"<p>casin&#111", True),
    "ref-nul": ("text/html", b"<p>&#x63\0asino</p>", True),
    "ref-named": ("text/html; charset=utf-8", b"<p>caf&eacute;</p>", True),
    "ref-named-legacy": ("text/html", b"<p>caf&eacute</p>", True),
    "ref-greek": ("text/html", b"<p>&kappa;&alpha;&zeta;&#943;&nu;&omicron;</p>", True),
    "ref-cyrillic": ("text/html", b"<p>&kcy;&acy;&zcy;&icy;&ncy;&ocy;</p>", True),
    "ref-cyrillic-utf-16": ("text/html; charset=utf-16le",
                            "<p>&kcy;&acy;&zcy;&icy;&ncy;&ocy;</p>".encode("utf-16-le"), True),
    "ref-cyrillic-windows-1251": ("text/html; charset=windows-1251",
                                  b"<p>" + "ка".encode("cp1251") + b"&zcy;&icy;&ncy;&ocy;</p>",
                                  True),
    "ref-cyrillic-xhtml": ("application/xhtml+xml", XHTML_PAGE.replace(
        b"c&#97;sino", b"&kcy;&acy;&zcy;&icy;&ncy;&ocy;"), True),
    "ref-utf-16": ("text/html; charset=utf-16le", "<p>c&#97;sino</p>".encode("utf-16-le"), True),
    "ref-windows-1252": ("text/html; charset=windows-1252", b"<p>\xe9t\xe9 c&#x61;sino</p>",
                         True),
    "ref-no-type": (None, b"<p>c&#97;sino</p>", True),
    "ref-xhtml": ("application/xhtml+xml", XHTML_PAGE, True),
    "clean-references": ("text/html", b"<p>AT&amp;T &copy; 2026 &lt;onis&#97;c&gt; c&amp;#97;sino "
                                      b"&onisac; c&#9;sino</p>", False),
    "clean-references-plain": ("text/plain", b"c&#97;sino &#x63;asino", False),
    "clean-later-references": ("text/html", b"<p>&notinva; &notit; &nGt;&nLt; &fjlig; "
                                            b"&CounterClockwiseContourIntegral; &onicazak; "
                                            b"&ocy;&ncy;&icy;&zcy;&acy;&kcy;</p>", False),
    "clean-cyrillic-plain": ("text/plain", b"&kcy;&acy;&zcy;&icy;&ncy;&ocy;", False),
})
# Where else Chromium finds the encoding. A <meta> charset counts anywhere
# in the head, however far it lies past the first 1024 bytes (a long style
# sheet or comment before it), but not past them once the head has ended.
# A page it reads as plain text (text/plain, or no type on a body that is
# no markup) and that names no encoding is ISO-2022-JP as soon as it holds
# one of its escapes, unless a byte of it is 0x80 or above; an HTML page
# never is read so without a label.
JAPANESE = "日本語".encode("iso-2022-jp")
SPLIT_WORD = b"cas\x1b(Bino"


def late_meta(before, after=b""):
    return (b"<html><head><title>t</title>" + before + b'<meta charset="iso-2022-jp">' + after
            + b"</head><body><p>" + JAPANESE + b" " + SPLIT_WORD + b"</p></body></html>")


CHARSET_FORMS.update({
    "meta-after-long-style": ("text/html", late_meta(b"<style>" + b"p{}" * 2000 + b"</style>"),
                              True),
    "meta-after-long-comment": (None, late_meta(b"<!--" + b"-" * 5000 + b"-->"), True),
    "meta-after-many-links": ("text/html", late_meta(b'<link rel="a" href="b">' * 300), True),
    "clean-meta-past-the-head": ("text/html", b"<html><head></head><body><div>" + b"x" * 2000
                                 + b'<meta charset="iso-2022-jp"><p>' + SPLIT_WORD
                                 + b"</p></div></body></html>", False),
    "unlabelled-plain-iso-2022-jp": ("text/plain", b"a" * 3000 + JAPANESE + SPLIT_WORD, True),
    "unlabelled-escape-only": ("text/plain", b"hello " + SPLIT_WORD, True),
    "untyped-text-iso-2022-jp": (None, JAPANESE + b" " + SPLIT_WORD, True),
    "clean-unlabelled-html-iso-2022-jp": ("text/html", b"<html><body>" + JAPANESE + b" "
                                          + SPLIT_WORD + b"</body></html>", False),
    "clean-eight-bit-text-with-escape": ("text/plain", b"caf\xe9 " + SPLIT_WORD, False),
})
CHARSET_BODIES = dict(CHARSET_PAGES, **CHARSET_FORMS)
CHARSET_RULES.append(("ascii word", "", "casino", CHARSET_THRESHOLD))


def charset_origin(request, client):
    name = urllib.parse.unquote(request.split(b" ", 2)[1][1:].decode())  # the path less "/"
    if name not in CHARSET_BODIES:  # a browser's favicon.ico
        client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    content_type, body, _ = CHARSET_BODIES[name]
    head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
    if content_type is not None:
        head += "Content-Type: %s\r\n" % content_type
    client.sendall((head + "\r\n").encode() + body)


def charset_url(origin, name):
    return "http://127.0.0.1:%d/%s" % (origin.port, urllib.parse.quote(name, safe=""))


def test_every_charset_label_and_form_shows_its_blocked_word(proxy_factory,
                                                             origin_factory):  # noqa: F811
    origin = origin_factory(charset_origin)
    proxy = proxy_factory(extra_sections=keywords(CHARSET_THRESHOLD, *CHARSET_RULES))
    wrong = []
    for name, (content_type, body, refused) in CHARSET_BODIES.items():
        status, headers, received = fetch(proxy, charset_url(origin, name))
        if refused and not (status == 403 and b"<title>Page Blocked</title>" in received):
            wrong.append((name, "served", status, received[:80]))
        if not refused and (status, received) != (200, body):
            wrong.append((name, "not served as sent", status, received[:80]))
    assert wrong == [], wrong
    # Every byte was read: no body passed unexamined.
    assert "passed unexamined" not in proxy.log()


def test_bytes_a_charset_lacks_are_read_as_browsers_read_them_and_logged(
        proxy_factory, origin_factory):  # noqa: F811
    """A body with bytes its charset does not define is scored on what a
    browser reads (U+FFFD for them), and the line says so once."""
    pages = {"cut": ("text/html; charset=shift_jis", "カジノ".encode("cp932") + b"\x83"),
             "lone": ("text/html; charset=euc-kr", b"\xff" + "카지노".encode("cp949"))}

    def script(request, client):
        content_type, body = pages[request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode()]
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                       % (content_type.encode(), len(body)) + body)

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=keywords(CHARSET_THRESHOLD, *CHARSET_RULES))
    for name, encoding in (("cut", "Shift_JIS"), ("lone", "EUC-KR")):
        url = "http://127.0.0.1:%d/%s" % (origin.port, name)
        status, _, received = fetch(proxy, url)
        assert status == 403 and b"<title>Page Blocked</title>" in received, (name, received)
        line = ("keyword filter: body passed unexamined (invalid bytes in charset %s): %s"
                % (encoding, url))
        assert wait_for(lambda: lines_ending(proxy, line) == 1, 5), proxy.log()


def test_reference_table_is_what_its_generator_writes(tmp_path):
    """The named references the filter resolves are the table browsers use,
    as Python's standard library carries it: the generated file in the
    source is what the generator writes from it now, not edited by hand."""
    written = tmp_path / "char_reference_table.h"
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "char_reference_table.py"),
                    str(written)], check=True, timeout=60)
    with open(os.path.join(SOURCE, "src", "text", "char_reference_table.h"), "rb") as kept:
        assert kept.read() == written.read_bytes()


# What Chromium itself shows: each form's word on the page when nothing
# filters, and the refusal page in its place when the keyword filter is on.
BROWSER_FORMS = {name: "casino" for name in [
    "unicode", "utf-32le-mark", "utf-32be-mark-label", "utf-32le-label", "iso-2022-jp-escape",
    "nul-inside", "ref-decimal", "ref-hex", "ref-no-semicolon", "ref-cut", "ref-nul",
    "meta-after-long-style", "meta-after-long-comment", "meta-after-many-links",
    "unlabelled-plain-iso-2022-jp", "unlabelled-escape-only", "untyped-text-iso-2022-jp"]}
BROWSER_FORMS.update({"KOI8-R/koi": "казино", "ref-named-legacy": "café", "ref-greek": "καζίνο",
                      "ref-cyrillic": "казино", "ref-cyrillic-windows-1251": "казино"})


def test_chromium_shows_the_word_of_each_form_and_gets_the_refusal(
        proxy_factory, origin_factory, chromium):  # noqa: F811
    from selenium.webdriver.common.by import By

    origin = origin_factory(charset_origin)
    open_proxy = proxy_factory()
    filtering = proxy_factory(extra_sections=keywords(CHARSET_THRESHOLD, *CHARSET_RULES))
    shown = chromium(open_proxy.port, loopback=True)
    refused = chromium(filtering.port, loopback=True)
    for name, word in BROWSER_FORMS.items():
        url = charset_url(origin, name)
        shown.get(url)
        text = shown.find_element(By.TAG_NAME, "body").text
        assert word in text, (name, text)
        refused.get(url)
        assert refused.title == "Page Blocked", (name, refused.page_source[:300])
