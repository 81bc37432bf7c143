"""Bodies a browser reads otherwise than their header says, through the
daemon and headless Chromium: a response of no type, or of a type browsers
do not take (unknown/unknown, application/unknown, */*, a word), is sniffed
as Chromium sniffs it, nosniff honoured; XML documents (SVG, XML, XHTML)
are read with their references and internal entities resolved, in the
encoding their start gives them, a billion laughs refused; nine and ten
stacked codings are decoded and eleven refused with 502, and a list that
Chromium does not decode (identity or an empty element in it) is read as it
came. Each body is shown by Chromium through a proxy that filters
nothing (is the word on the page?) and through one with a keyword rule
(refused exactly when the word would show). Then the records and log lines
through curl, and a hundred brotli bombs at once."""
import re
import socket
import threading
import time

from browser import chromium  # noqa: F401 (fixture)
from codings import encode, gzip_with_comment, zstd_after_skippable
from conftest import HttpReader, wait_for
from test_keyword_filter import fetch
from test_request_road import origin_factory  # noqa: F401 (fixture)
from test_url_command_pages import keywords
from test_url_filter import log_lines, without_times

# A word in ASCII, and one a character name may write.
WORDS = ["casino", "caf\u00e9"]
RULES = [("the word", "", WORDS[0], 10), ("the accented word", "", WORDS[1], 10)]
THRESHOLD = 10

PAGE = b"<html><body><p>c&#97;sino</p></body></html>"
XML_TREE = b'<?xml version="1.0"?><doc>c&#97;sino</doc>'
INTERNAL = b'<!DOCTYPE doc [<!ENTITY w "ca">]><doc><w>&w;sino</w></doc>'
SVG_NS = b'xmlns="http://www.w3.org/2000/svg"'
XHTML_NS = b'xmlns="http://www.w3.org/1999/xhtml"'


def laughs(levels, text):
    entities = b"".join(b'<!ENTITY lol%d "%s">' % (level, b"&lol%d;" % (level - 1) * 10)
                        for level in range(1, levels + 1))
    return (b'<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol0 "lol">' + entities
            + b"]><lolz>%s &lol%d;</lolz>" % (text, levels))


def coded(content_encoding, body):
    return encode(", ".join(content_encoding), body)


def utf16(text, order="le"):
    return text.encode("utf-16-" + order)


INNOCENT = b"<html><body><p>hello</p></body></html>"




# name -> (header lines, body, Chromium shows the word)
BODIES = {
    # Types a browser sniffs, as HTML (or XML) when the body reads so.
    "no-type": ([], PAGE, True),
    "unknown-unknown": (["Content-Type: unknown/unknown"], PAGE, True),
    "application-unknown": (["Content-Type: Application/Unknown; charset=utf-8"], PAGE, True),
    "star-star": (["Content-Type: */*"], PAGE, True),
    "unknown-last-of-two": (["Content-Type: text/plain", "Content-Type: unknown/unknown"], PAGE,
                            True),
    "a-word": (["Content-Type: nonsense"], PAGE, True),
    "comment-first": (["Content-Type: unknown/unknown"], b"  \n<!-- x --><p>c&#97;sino</p>", True),
    "sniffed-xml": (["Content-Type: */*"], XML_TREE, True),
    # Chromium takes its tags for HTML followed by anything, after a
    # vertical tab too.
    "tag-and-slash": (["Content-Type: unknown/unknown"], b"<p/>c&#97;sino", True),
    "tag-and-tab": (["Content-Type: unknown/unknown"], b"<p\tclass=x>c&#97;sino</p>", True),
    "comment-unspaced": ([], b"<!--x--><p>c&#97;sino</p>", True),
    "vertical-tab-first": (["Content-Type: */*"], b"\x0b<p>c&#97;sino</p>", True),
    # ... and what a browser shows as text, or does not show at all.
    "nosniff-no-type": (["X-Content-Type-Options: nosniff"], PAGE, False),
    "nosniff-star-star": (["Content-Type: */*", "X-Content-Type-Options: NoSniff"], PAGE, False),
    "nosniff-unknown": (["Content-Type: unknown/unknown", "X-Content-Type-Options: nosniff"],
                        PAGE, False),
    "plain-before-star-star": (["Content-Type: text/plain", "Content-Type: */*"], PAGE, False),
    "sniffed-binary": (["Content-Type: unknown/unknown"], b"c&#97;sino\x00\x01 binary", False),
    "sniffed-text": (["Content-Type: application/unknown"], b"just c&#97;sino", False),
    # XML documents, with a reference and with an internal entity.
    "svg-reference": (["Content-Type: image/svg+xml"],
                      b"<svg %s><text y=\"20\">c&#97;sino</text></svg>" % SVG_NS, True),
    "svg-entity": (["Content-Type: image/svg+xml"],
                   b'<!DOCTYPE svg [<!ENTITY w "ca">]><svg %s><text y="20">&w;sino</text></svg>'
                   % SVG_NS, True),
    "xml-reference": (["Content-Type: text/xml"], XML_TREE, True),
    "xml-entity": (["Content-Type: application/xml; charset=utf-8"], INTERNAL, True),
    "xml-external-entity": (["Content-Type: text/xml"],
                            b'<!DOCTYPE d [<!ENTITY w SYSTEM "http://127.0.0.1:1/">]>'
                            b"<d>ca&w;sino</d>", True),
    "xhtml-reference": (["Content-Type: application/xhtml+xml"],
                        b"<html %s><body><p>c&#97;sino</p></body></html>" % XHTML_NS, True),
    "xhtml-entity": (["Content-Type: application/xhtml+xml"],
                     b'<!DOCTYPE html [<!ENTITY w "ca">]><html %s><body><p>&w;sino</p></body>'
                     b"</html>" % XHTML_NS, True),
    "ten-thousand-laughs": (["Content-Type: text/xml"], laughs(4, b"c&#97;sino"), True),
    "xml-cdata": (["Content-Type: text/xml"], b"<doc><![CDATA[c&#97;sino]]></doc>", False),
    "xsl": (["Content-Type: text/xsl"], b"<doc>c&#97;sino</doc>", True),
    # HTML's character names in XML of an XHTML DTD, whatever its type.
    "xml-of-an-xhtml-dtd": (["Content-Type: text/xml"],
                            b'<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "x.dtd">'
                            b"<html %s><body><p>caf&eacute;</p></body></html>" % XHTML_NS, True),
    "svg-of-an-xhtml-dtd": (["Content-Type: image/svg+xml"],
                            b'<!DOCTYPE svg PUBLIC "-//W3C//DTD XHTML 1.1//EN" "x.dtd">'
                            b'<svg %s><text y="20">caf&eacute;</text></svg>' % SVG_NS, True),
    # The encoding the start of a document gives it: UTF-16 without a mark,
    # an XML declaration's (honoured in HTML too).
    "xml-utf16-unmarked": (["Content-Type: text/xml"],
                           utf16('<?xml version="1.0" encoding="UTF-16"?><d>c&#97;sino</d>'), True),
    "svg-utf16-unmarked": (["Content-Type: image/svg+xml"],
                           utf16('<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg">'
                                 '<text y="20">c&#97;sino</text></svg>'), True),
    "xhtml-utf16be-unmarked": (["Content-Type: application/xhtml+xml"],
                               utf16('<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/'
                                     'xhtml"><body>c&#97;sino</body></html>', "be"), True),
    "html-utf16-unmarked": (["Content-Type: text/html"], utf16('<?xml?><p>c&#97;sino</p>'), True),
    "html-declared-2022": (["Content-Type: text/html"],
                           b'<?xml version="1.0" encoding="iso-2022-jp"?><p>c\x1b(Jasino</p>', True),
    "html-declared-overridden": (["Content-Type: text/html"],
                                 b'<?xml version="1.0" encoding="iso-2022-jp"?><meta charset='
                                 b'"utf-8"><p>c\x1b(Jasino</p>', False),
    "html-type-with-comment": (["Content-Type: text/html(a comment)"], PAGE, True),
    # Stacked codings: nine and ten decoded, as Chromium decodes them.
    "br-nine": (["Content-Type: text/html", "Content-Encoding: " + ", ".join(["br"] * 9)],
                coded(["br"] * 9, b"<p>casino</p>"), True),
    "gzip-ten": (["Content-Type: text/html", "Content-Encoding: " + ", ".join(["gzip"] * 10)],
                 coded(["gzip"] * 10, b"<p>casino</p>"), True),
    "zstd-ten": (["Content-Type: text/html", "Content-Encoding: " + ", ".join(["zstd"] * 10)],
                 coded(["zstd"] * 10, b"<p>casino</p>"), True),
    "four-and-five-lines": (["Content-Type: text/html", "Content-Encoding: gzip, br, gzip, br",
                             "Content-Encoding: zstd, zstd, gzip, br, deflate"],
                            coded(["gzip", "br", "gzip", "br", "zstd", "zstd", "gzip", "br",
                                   "deflate"], b"<p>casino</p>"), True),
    "sniffed-and-coded": (["Content-Encoding: gzip, br"], coded(["gzip", "br"], PAGE), True),
    # Chromium shows a body whose list holds "identity" or an empty element
    # as it came: what decoders skip shows.
    "gzip-then-identity": (["Content-Type: text/html", "Content-Encoding: gzip, identity"],
                           gzip_with_comment(b"<p>casino</p>", INNOCENT), True),
    "identity-then-zstd": (["Content-Type: text/html", "Content-Encoding: identity, zstd"],
                           zstd_after_skippable(b"<p>casino</p>", INNOCENT), True),
    "empty-then-zstd": (["Content-Type: text/html", "Content-Encoding: , zstd"],
                        zstd_after_skippable(b"<p>casino</p>", INNOCENT), True),
    "zstd-skippable": (["Content-Type: text/html", "Content-Encoding: zstd"],
                       zstd_after_skippable(b"<p>casino</p>", INNOCENT), False),
}
# Refused, though Chromium shows no word: a browser shows a parser error for
# the billion laughs, and decodes no eleven codings.
BILLION_LAUGHS = laughs(9, b"no word")
ELEVEN = ["gzip"] * 5 + ["br"] * 6
BODIES["billion-laughs"] = (["Content-Type: text/xml"], BILLION_LAUGHS, False)
BODIES["eleven-codings"] = (["Content-Type: text/html",
                             "Content-Encoding: " + ", ".join(ELEVEN)],
                            coded(ELEVEN, b"<p>casino</p>"), False)


def origin_script(request, client):
    """Serves BODIES by name; "name,framing" frames the body otherwise than
    by its length: in chunks of one byte to begin with ("chunked"), to the
    end of the connection ("close"), or by its length with the body a
    moment after the header ("late")."""
    name, _, framing = request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode().partition(",")
    if name not in BODIES:  # a browser's favicon.ico
        client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return None
    lines, body, _ = BODIES[name]
    head = ["HTTP/1.1 200 OK"] + lines
    if framing == "chunked":
        head.append("Transfer-Encoding: chunked")
        pieces = [body[i:i + 1] for i in range(min(len(body), 20))] + [body[20:]]
        body = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces if piece)
        body += b"0\r\n\r\n"
    elif framing == "close":
        head.append("Connection: close")
    else:
        head.append("Content-Length: %d" % len(body))
    client.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
    if framing == "late":
        time.sleep(0.5)
    client.sendall(body)
    return "close" if framing == "close" else None


def shown_text(driver):
    return driver.execute_script(
        "return (document.body ? document.body.innerText : '') + '\\n' +"
        " (document.documentElement ? document.documentElement.textContent : '')")


def test_chromium_shows_the_word_and_the_filter_refuses_it(
        proxy_factory, origin_factory, chromium):  # noqa: F811
    origin = origin_factory(origin_script)
    open_proxy = proxy_factory()
    filtering = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    shown = chromium(open_proxy.port, loopback=True)
    refused = chromium(filtering.port, loopback=True)
    wrong = []
    for name, (_, _, word_shown) in BODIES.items():
        url = "http://127.0.0.1:%d/%s" % (origin.port, name)
        shown.get("about:blank")
        shown.get(url)
        text = shown_text(shown)
        if any(word in text for word in WORDS) != word_shown:
            wrong.append((name, "Chromium shows the word" if not word_shown else "no word",
                          text[:200]))
        refused.get("about:blank")
        refused.get(url)
        blocked = refused.title == "Page Blocked"
        if blocked != (word_shown or name == "billion-laughs"):
            wrong.append((name, "refused" if blocked else "served", shown_text(refused)[:200]))
    assert wrong == [], wrong


# name -> the type the record shows, and what the client gets: the status
# and the reason on the refusal page (None: the body as sent). A body that
# passes is recorded with the type it was judged as; a refused one with the
# type of the page the client got in its place.
RECORDS = {
    "no-type": ("text/html", 403, b"score: 10 exceeded threshold: 10"),
    "unknown-unknown": ("text/html", 403, b"score: 10 exceeded threshold: 10"),
    "sniffed-xml": ("text/html", 403, b"score: 10 exceeded threshold: 10"),
    "nosniff-no-type": ("text/plain", 200, None),
    "nosniff-unknown": ("text/plain", 200, None),
    "sniffed-binary": ("application/octet-stream", 200, None),
    "xml-entity": ("text/html", 403, b"score: 10 exceeded threshold: 10"),
    "billion-laughs": ("text/html", 403, b"XML entities expand past their bound"),
    "gzip-ten": ("text/html", 403, b"score: 10 exceeded threshold: 10"),
}


def test_records_and_log_lines_name_what_was_judged(proxy_factory, origin_factory):  # noqa: F811
    origin = origin_factory(origin_script)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    for name, (mime, status, reason) in RECORDS.items():
        url = "http://127.0.0.1:%d/%s" % (origin.port, name)
        before = len(log_lines(proxy.access_log))
        got, _, body = fetch(proxy, url)
        assert got == status, (name, body[:300])
        if reason is None:
            assert body == BODIES[name][1], name
        else:
            assert b"Reason: " + reason in body, (name, body)
        assert wait_for(lambda: len(log_lines(proxy.access_log)) > before, 5), name
        record = without_times(log_lines(proxy.access_log)[-1])
        code = "TCP_DENIED/403" if status == 403 else "TCP_MISS/200"
        assert re.match(r"127\.0\.0\.1 %s \d+ GET %s anonymous@127\.0\.0\.1 \S+ %s$"
                        % (code, re.escape(url), re.escape(mime)), record), (name, record)
    # The same verdicts however the body is framed, and when its first
    # bytes come after the header.
    for name in ("no-type", "sniffed-and-coded", "nosniff-no-type", "sniffed-xml"):
        for framing in ("chunked", "close", "late"):
            url = "http://127.0.0.1:%d/%s,%s" % (origin.port, name, framing)
            status, _, body = fetch(proxy, url)
            assert (status == 403) == BODIES[name][2], (name, framing, status, body[:200])
    laughs_url = "http://127.0.0.1:%d/billion-laughs" % origin.port
    assert proxy.log().count("blocked: [IP: 127.0.0.1] XML entities expand past their bound: %s"
                             % laughs_url) == 1

    # Eleven codings: no browser decodes them, and the client is told so.
    url = "http://127.0.0.1:%d/eleven-codings" % origin.port
    status, _, body = fetch(proxy, url)
    assert status == 502 and b"casino" not in body, body[:300]
    assert ("[IP:127.0.0.1] response in more than 10 content codings: %s" % url) in proxy.log()
    assert "passed unexamined" not in proxy.log()


# 52 bytes of brotli with a 16 MiB window that decode to 64 MiB of zeros
# (brotli -q 5 --lgwin=24): far past the download buffer.
BROTLI_BOMB = bytes.fromhex(
    "cfffff7f002400e2b14072effff9ffff0f8004401c1680eefd3fffffff019000"
    "88c302d0bdffe7ffff3f001200715800baf7ff03")


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def test_a_hundred_brotli_bombs_at_once_are_each_answered(proxy_factory,
                                                           origin_factory):  # noqa: F811
    def script(request, client):
        if b" /page " in request:
            body = b"<p>a small page</p>"
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d"
                           b"\r\n\r\n%s" % (len(body), body))
            return
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: br\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(BROTLI_BOMB), BROTLI_BOMB))

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=keywords(THRESHOLD, *RULES))
    pid = proxy.process.pid
    bomb_url = "http://127.0.0.1:%d/bomb" % origin.port
    page_url = "http://127.0.0.1:%d/page" % origin.port

    def get(url):
        request = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % url.encode()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=60) as s:
            s.sendall(request)
            return HttpReader(s).response()

    assert get(page_url)[0].startswith("HTTP/1.1 200")
    idle = rss_mib(pid)
    answers, peak, other = [], [idle], []
    done = threading.Event()

    def bomb():
        answers.append(get(bomb_url))

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mib(pid))
            started = time.monotonic()
            answer = get(page_url)
            other.append((answer[0] if answer else None, time.monotonic() - started))

    watcher = threading.Thread(target=watch)
    watcher.start()
    bombs = [threading.Thread(target=bomb) for _ in range(100)]
    for thread in bombs:
        thread.start()
    for thread in bombs:
        thread.join(120)
    done.set()
    watcher.join(60)
    # Each one answered: the coded body as it came, its leading text (zeros)
    # examined, the rest past the buffer passed unexamined and said so.
    assert len(answers) == 100
    for answer in answers:
        assert answer is not None and answer[0].startswith("HTTP/1.1 200"), answer
        assert answer[1].get("content-encoding") == "br" and answer[2] == BROTLI_BOMB
    assert proxy.log().count("keyword filter: body passed unexamined (too large): %s"
                             % bomb_url) == 100
    # The other client was served all along, and the daemon still serves.
    assert other and all(status is not None and status.startswith("HTTP/1.1 200")
                         for status, _ in other), other
    assert get(page_url)[0].startswith("HTTP/1.1 200")
    # The windows came out of one budget: far from a hundred 16 MiB windows.
    assert peak[0] - idle < 600, (idle, peak[0])
