"""A stored copy that the origin confirms with a 304 takes what the 304
says, end to end: a counting origin whose 304s carry a case's lines,
clients one after the other on connections of their own, the cache in
memory and in a disk store (restarted on the same store), and what each
client and the origin saw."""
import email.utils
import html
import random
import re
import time

import pytest

from conftest import wait_for
from test_cache import cache_section
from test_cache_stores import store_dir, store_proxy  # noqa: F401
from test_cache_validation import exchange, header_values, request
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

BODY = random.Random("freshened").randbytes(5000)
PATH = "/r"
NOW = int(time.time())


def http_date(stamp):
    return email.utils.formatdate(stamp, usegmt=True)


OLD_DATE = http_date(NOW - 86400)
NEW_DATE = http_date(NOW - 5)
PAST = http_date(NOW - 3600)
FUTURE = http_date(NOW + 3600)


class ConfirmingOrigin:
    """One resource: a 200 with ETag "v1", the case's lines and BODY; a
    request with If-None-Match gets a 304 with the case's 304 lines.
    Records every request."""

    def __init__(self, origin_factory, stored, answer):
        self.stored = stored.encode()
        self.answer_lines = answer.encode()
        self.origin = origin_factory(self.answer)

    @property
    def port(self):
        return self.origin.port

    @property
    def requests(self):
        return self.origin.requests

    def answer(self, raw, client):
        if header_values(raw, "If-None-Match"):
            client.sendall(b"HTTP/1.1 304 Not Modified\r\n%s\r\n" % self.answer_lines)
        else:
            client.sendall(b'HTTP/1.1 200 OK\r\nETag: "v1"\r\nContent-Length: %d\r\n%s\r\n%s'
                           % (len(BODY), self.stored, BODY))


# (case; the stored 200's lines; the second client's lines - a fresh copy is
# revalidated for it by its no-cache; the 304's lines; what the third,
# plain, client's request does: "hit" (served unasked), "asks" (the copy is
# revalidated) or "miss" (no copy: asked plainly); the header values the
# second client gets and the third one too when served from the copy; the
# fields the third client must not get; what a request after a restart on
# the same store does).
CASES = [
    pytest.param("Cache-Control: max-age=600\r\n", b"Cache-Control: no-cache\r\n",
                 "Cache-Control: max-age=0\r\n", "asks",
                 {"Cache-Control": ["max-age=0"], "ETag": ['"v1"']}, [], "asks",
                 id="max-age-0-on-the-304-of-a-fresh-copy"),
    pytest.param("Cache-Control: max-age=0\r\n", b"", "Cache-Control: max-age=600\r\n", "hit",
                 {"Cache-Control": ["max-age=600"]}, [], "hit",
                 id="max-age-600-on-the-304-of-a-stale-copy"),
    pytest.param("Date: %s\r\nExpires: %s\r\n" % (OLD_DATE, PAST), b"",
                 "Date: %s\r\nExpires: %s\r\n" % (NEW_DATE, FUTURE), "hit",
                 {"Date": [NEW_DATE], "Expires": [FUTURE]}, [], "hit",
                 id="a-new-date-and-expires"),
    pytest.param("Cache-Control: max-age=0\r\n", b"",
                 "Cache-Control: max-age=600\r\nContent-Length: 7\r\nContent-Encoding: gzip\r\n",
                 "hit", {"Content-Length": [str(len(BODY))], "Content-Encoding": []}, [], "hit",
                 id="framing-and-coding-on-the-304"),
    pytest.param("Cache-Control: max-age=0\r\n", b"",
                 "Cache-Control: private, max-age=600\r\n", "miss",
                 {"Cache-Control": ["private, max-age=600"]}, [], None,
                 id="private-on-the-304"),
    pytest.param("Cache-Control: max-age=0\r\n", b"",
                 "Cache-Control: max-age=600\r\nSet-Cookie: sid=first-client-secret\r\n", "hit",
                 {"Set-Cookie": ["sid=first-client-secret"]}, ["Set-Cookie"], "hit",
                 id="a-cookie-on-the-304"),
    pytest.param("Cache-Control: max-age=0\r\n", b"",
                 'Cache-Control: max-age=0\r\nETag: W/"v1"\r\n', "asks",
                 {"ETag": ['W/"v1"']}, [], "asks", id="a-new-weak-tag"),
]

CODES = {"hit": "TCP_HIT", "asks": "TCP_REFRESH_HIT", "miss": "TCP_MISS"}


def codes(proxy, origin, count):
    """The cache codes of the records of the resource, in the order their
    requests came, once there are `count` of them (the copy pages, the
    proxy's own answers, left out)."""
    url = "http://127.0.0.1:%d%s" % (origin.port, PATH)

    def records():
        return sorted((line for line in native_lines(proxy)
                       if parse_native(line)["url"] == url and parse_native(line)["peer"] != "kestrivan"),
                      key=lambda line: float(line.split()[0]))

    assert wait_for(lambda: len(records()) >= count)
    return [parse_native(line)["cache"] for line in records()]


def copy_page(proxy, origin):
    """The stored copy as the "cache" URL command shows it: its flags and its
    stored header, unescaped."""
    host = b"xx--cache.127.0.0.1:%d" % origin.port
    got = exchange(proxy, b"GET http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                   % (host, PATH.encode(), host))
    return html.unescape(got[2].decode("latin-1")) if got else ""


def flags_of(page):
    found = re.search(r"<tr><td>Flags</td><td>([^<]*)</td>", page)
    return found.group(1) if found else None


def wait_until_stored(proxy, origin):
    """The writer's close, which finishes the copy, may come after its client
    has the whole body: a 304 for a copy still being written leaves its
    header as it stands."""
    assert wait_for(lambda: "CACHE_WRITING" not in (flags_of(copy_page(proxy, origin)) or
                                                    "CACHE_WRITING"))


@pytest.fixture(params=["memory", "disk"])
def start_caching_proxy(request, proxy_factory, store_proxy):  # noqa: F811
    if request.param == "disk":
        return store_proxy
    return lambda: proxy_factory(extra_sections=cache_section())


def check_answer(got, seen, hidden=()):
    status_line, headers, body, head = got
    assert (status_line, body) == ("HTTP/1.1 200 OK", BODY), head
    for name, values in seen.items():
        if name not in hidden:
            assert header_values(head, name) == values, (name, head)
    for name in hidden:
        assert header_values(head, name) == [], (name, head)


def check_next(origin, proxy, before, then, seen, hidden):
    """A plain client after the 304: served or asked as `then` says."""
    got = exchange(proxy, request(origin.port, PATH))
    asked = origin.requests[before:]
    if then == "hit":
        assert asked == []
    else:
        assert len(asked) == 1
        # Asked about the copy with its freshened validator, or plainly.
        tags = header_values(asked[0], "If-None-Match")
        assert tags == ([] if then == "miss" else seen.get("ETag", ['"v1"'])), asked[0]
    if then != "miss":
        check_answer(got, seen, hidden)
    else:
        assert got[2] == BODY


@pytest.mark.parametrize("stored, lines, answer, then, seen, hidden, restarted", CASES)
def test_a_304_freshens_the_copy_for_later_clients(start_caching_proxy, origin_factory, stored,
                                                   lines, answer, then, seen, hidden, restarted):
    origin = ConfirmingOrigin(origin_factory, stored, answer)
    proxy = start_caching_proxy()
    assert exchange(proxy, request(origin.port, PATH))[2] == BODY
    wait_until_stored(proxy, origin)

    # The second client's request brings the 304: it gets the copy as the
    # origin now describes it, the 304's cookie included.
    check_answer(exchange(proxy, request(origin.port, PATH, lines)), seen)
    assert len(origin.requests) == 2
    assert header_values(origin.requests[1], "If-None-Match") == ['"v1"']
    assert codes(proxy, origin, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]
    if then != "miss":
        # What is stored: the body's own length, no cookie.
        page = copy_page(proxy, origin)
        assert "Content-Length: %d\r\n" % len(BODY) in page, page
        assert "Set-Cookie" not in page and "secret" not in page, page

    check_next(origin, proxy, 2, then, seen, hidden)
    assert codes(proxy, origin, 3)[2] == CODES[then]


@pytest.mark.parametrize("stored, lines, answer, then, seen, hidden, restarted",
                         [case for case in CASES if case.values[6] is not None])
def test_the_freshened_copy_comes_back_after_a_restart(store_proxy, origin_factory,  # noqa: F811
                                                       stored, lines, answer, then, seen, hidden,
                                                       restarted):
    origin = ConfirmingOrigin(origin_factory, stored, answer)
    proxy = store_proxy()
    assert exchange(proxy, request(origin.port, PATH))[2] == BODY
    wait_until_stored(proxy, origin)
    check_answer(exchange(proxy, request(origin.port, PATH, lines)), seen)
    codes(proxy, origin, 2)
    proxy.stop()

    # The new daemon writes on in the same access log.
    again = store_proxy()
    check_next(origin, again, 2, restarted, seen, hidden)
    assert codes(again, origin, 3)[2] == CODES[restarted]


# 304s that bring fields the copy did not have: the copy's header takes them
# while it stays within the header block limit (64 KiB), and a 304 that
# would take it beyond drops the copy instead (an origin could otherwise
# grow it with every revalidation, past what any client or proxy after this
# one takes): that request is asked again plainly and its client gets the
# origin's 200 whole. A 304 repeating one large field grows nothing.
NOTE = "n" * 20000


@pytest.mark.parametrize("fields", ["the-same-field", "a-new-field-each-time"])
def test_304s_never_grow_the_copy_header_past_the_block_limit(start_caching_proxy,
                                                              origin_factory, fields):
    confirmed = []

    def answer(raw, client):
        if header_values(raw, "If-None-Match"):
            confirmed.append(raw)
            number = len(confirmed) if fields == "a-new-field-each-time" else 1
            client.sendall(b"HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=0\r\n"
                           b"X-Note-%d: %s\r\n\r\n" % (number, NOTE.encode()))
        else:
            client.sendall(b'HTTP/1.1 200 OK\r\nETag: "v1"\r\nCache-Control: max-age=0\r\n'
                           b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY))

    origin = origin_factory(answer)
    proxy = start_caching_proxy()
    assert exchange(proxy, request(origin.port, PATH))[2] == BODY
    wait_until_stored(proxy, origin)
    url = "http://127.0.0.1:%d%s" % (origin.port, PATH)
    dropped = ("cache: copy dropped: its header freshened by a 304 would be longer than 65536 "
               "characters: " + url)
    # Three notes of 20,000 characters fit the block, a fourth does not.
    for round_number in range(1, 5):
        before = len(origin.requests)
        status_line, _, body, head = exchange(proxy, request(origin.port, PATH))
        assert (status_line, body) == ("HTTP/1.1 200 OK", BODY), head[:300]
        asked = origin.requests[before:]
        assert header_values(asked[0], "If-None-Match") == ['"v1"']
        notes = [n for n in range(1, 5) if header_values(head, "X-Note-%d" % n)]
        if fields == "a-new-field-each-time" and round_number == 4:
            # Asked again plainly: the origin's own 200, without the notes.
            assert len(asked) == 2 and header_values(asked[1], "If-None-Match") == []
            assert notes == []
            assert wait_for(lambda: dropped in proxy.log()), proxy.log()[-2000:]
        else:
            assert len(asked) == 1
            assert notes == (list(range(1, round_number + 1))
                             if fields == "a-new-field-each-time" else [1])
            assert len(head) < 65536
    if fields == "the-same-field":
        assert "copy dropped" not in proxy.log()
