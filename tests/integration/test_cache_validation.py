"""The shared cache against conditional requests, unsafe methods, Age and
request directives, end to end: a counting origin that keeps versions of
its resources and judges conditions as an origin does, clients on raw
sockets one after the other, and what each client and the origin saw."""
import email.utils
import os
import re
import socket
import time

import pytest

from conftest import HttpReader, wait_for
from test_cache import cache_section, cache_codes
from test_ftp import curl as ftp_curl, ftp_section, records, statuses, vsftpd  # noqa: F401
from test_request_road import (native_lines, origin_factory, parse_native,  # noqa: F401
                               read_to_the_close)

# Last-Modified of version 1; each later version one hour later.
EPOCH = int(time.time()) - 86400


def http_date(stamp):
    return email.utils.formatdate(stamp, usegmt=True)


def modified(version):
    return EPOCH + 3600 * (version - 1)


def header_values(request, name):
    """Every value of the named field in a raw request or response head."""
    head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return [line.split(":", 1)[1].strip() for line in head.split("\r\n")[1:]
            if line.split(":", 1)[0].strip().lower() == name.lower()]


def tags_of(value):
    return [tag.strip() for tag in re.findall(r'\s*((?:W/)?"[^"]*"|\*)\s*,?', value)]


def opaque(tag):
    return tag[2:] if tag.startswith("W/") else tag


class VersionedOrigin:
    """Resources by path, each with a version, the validators it is
    answered with ("etag", "last-modified" or "both"), a Cache-Control and
    further lines of its 200s; answers If-None-Match, If-Modified-Since and
    If-Match as an origin does and records every request."""

    def __init__(self, origin_factory):
        self.resources = {}
        self.origin = origin_factory(self.answer)

    @property
    def port(self):
        return self.origin.port

    def add(self, path, validators, control, lines=""):
        self.resources[path] = {"version": 1, "validators": validators, "control": control,
                                "lines": lines}

    def change(self, path):
        self.resources[path]["version"] += 1

    def requests_for(self, path):
        return [r for r in self.origin.requests if r.split(b" ")[1].split(b"?")[0] == path.encode()]

    def answer(self, request, client):
        method, target = request.split(b" ")[:2]
        resource = self.resources[target.decode().split("?")[0]]
        version = resource["version"]
        lines = "Cache-Control: %s\r\n" % resource["control"]
        current = '"v%d"' % version
        if resource["validators"] in ("etag", "both"):
            lines += "ETag: %s\r\n" % current
        if resource["validators"] in ("last-modified", "both"):
            lines += "Last-Modified: %s\r\n" % http_date(modified(version))
        matches = header_values(request, "If-Match")
        if matches and not any(t == "*" or t == current for t in tags_of(matches[0])):
            client.sendall(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n")
            return
        tags = sum((tags_of(v) for v in header_values(request, "If-None-Match")), [])
        since = header_values(request, "If-Modified-Since")
        if header_values(request, "If-None-Match"):
            unchanged = any(t == "*" or opaque(t) == current for t in tags)
        elif since and resource["validators"] != "etag":
            stamp = email.utils.parsedate_to_datetime(since[0]).timestamp()
            unchanged = modified(version) <= stamp
        else:
            unchanged = False
        if unchanged:
            client.sendall(b"HTTP/1.1 304 Not Modified\r\n%s\r\n" % lines.encode())
            return
        body = b"%s version %d" % (target.split(b"?")[0], version)
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s%s\r\n%s"
                       % (len(body), lines.encode(), resource["lines"].encode(), body))


def request(port, path, lines=b"", method=b"GET", body=b"", version=b"HTTP/1.1"):
    length = b"Content-Length: %d\r\n" % len(body) if body or method not in (b"GET",) else b""
    return (b"%s http://127.0.0.1:%d%s %s\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n%s%s\r\n%s"
            % (method, port, path.encode(), version, port, length, lines, body))


def exchange(proxy, data):
    """(status line, headers, body, raw head) of one request on a new
    connection, once the proxy closed it (its record is written by then)."""
    with proxy.connect() as client:
        client.sendall(data)
        reader = HttpReader(client)
        while b"\r\n\r\n" not in reader.data:
            if not reader._more():
                return None
        raw_head = reader.data.split(b"\r\n\r\n", 1)[0]
        status, headers, body = reader.response()
        read_to_the_close(client)
        return status, headers, body, raw_head


def version_body(path, version):
    return b"%s version %d" % (path.encode(), version)


# A client with conditions, then a plain client: (validators of the origin,
# its Cache-Control, whether the origin changes after the copy was stored,
# the first client's lines, the status and version it gets, its cache code,
# whether its request reached the origin). The plain client after it always
# gets the origin's current version.
STALE, FRESH = "max-age=0", "max-age=3600"
LM1 = http_date(modified(1))
LM2 = http_date(modified(2))
EARLIER = http_date(modified(1) - 60)
TAG_V1, TAG_V2, TAG_V9 = (b'If-None-Match: "v1"\r\n', b'If-None-Match: "v2"\r\n',
                          b'If-None-Match: "v9"\r\n')


def since(date):
    return b"If-Modified-Since: %s\r\n" % date.encode()


CONDITIONAL_CASES = [
    # A stale copy: the cache asks with its own validators.
    pytest.param("etag", STALE, False, b"", 200, 1, "TCP_REFRESH_HIT", True, id="stale-plain"),
    pytest.param("etag", STALE, False, TAG_V1, 304, 1, "TCP_REFRESH_HIT", True,
                 id="stale-client-holds-copy"),
    pytest.param("etag", STALE, True, TAG_V2, 200, 2, "TCP_REFRESH_MISS", True,
                 id="stale-client-holds-newer-version"),
    pytest.param("etag", STALE, False, TAG_V9, 200, 1, "TCP_REFRESH_HIT", True,
                 id="stale-client-holds-unknown-tag"),
    pytest.param("etag", STALE, False, b"If-None-Match: *\r\n", 304, 1, "TCP_REFRESH_HIT", True,
                 id="stale-any-tag"),
    pytest.param("etag", STALE, True, TAG_V1, 200, 2, "TCP_REFRESH_MISS", True,
                 id="stale-changed-client-holds-copy"),
    pytest.param("last-modified", STALE, False, since(LM1), 304, 1, "TCP_REFRESH_HIT", True,
                 id="stale-date-of-copy"),
    pytest.param("last-modified", STALE, False, since(EARLIER), 200, 1, "TCP_REFRESH_HIT", True,
                 id="stale-earlier-date"),
    pytest.param("last-modified", STALE, True, since(LM2), 200, 2, "TCP_REFRESH_MISS", True,
                 id="stale-changed-client-holds-newer-date"),
    pytest.param("both", STALE, True, TAG_V2 + since(LM2), 200, 2, "TCP_REFRESH_MISS", True,
                 id="stale-changed-tag-and-date"),
    # A fresh copy answers the client's conditions itself.
    pytest.param("etag", FRESH, False, TAG_V1, 304, 1, "TCP_IMS_HIT", False,
                 id="fresh-tag-of-copy"),
    pytest.param("etag", FRESH, False, b'If-None-Match: "x", W/"v1"\r\n', 304, 1, "TCP_IMS_HIT",
                 False, id="fresh-weak-tag-in-list"),
    pytest.param("etag", FRESH, False, TAG_V9, 200, 1, "TCP_HIT", False, id="fresh-unknown-tag"),
    pytest.param("both", FRESH, False, TAG_V9 + since(LM1), 200, 1, "TCP_HIT", False,
                 id="fresh-unknown-tag-beats-date"),
    pytest.param("last-modified", FRESH, False, since(LM1), 304, 1, "TCP_IMS_HIT", False,
                 id="fresh-date-of-copy"),
    pytest.param("last-modified", FRESH, False, since(LM2), 304, 1, "TCP_IMS_HIT", False,
                 id="fresh-later-date"),
    pytest.param("last-modified", FRESH, False, since(EARLIER), 200, 1, "TCP_HIT", False,
                 id="fresh-earlier-date"),
    pytest.param("last-modified", FRESH, False, b"If-Modified-Since: yesterday\r\n", 200, 1,
                 "TCP_HIT", False, id="fresh-not-a-date"),
    # If-Match is the origin's to judge.
    pytest.param("both", FRESH, False, b'If-Match: "v1"\r\n', 200, 1, "TCP_MISS", True,
                 id="fresh-if-match"),
]


@pytest.mark.parametrize("validators, control, changes, lines, status, version, code, asked",
                         CONDITIONAL_CASES)
def test_client_conditions_never_decide_what_the_cache_asks(proxy_factory, origin_factory,
                                                            validators, control, changes, lines,
                                                            status, version, code, asked):
    origin = VersionedOrigin(origin_factory)
    origin.add("/r", validators, control)
    proxy = proxy_factory(extra_sections=cache_section())
    got = exchange(proxy, request(origin.port, "/r"))
    assert got[::2] == ("HTTP/1.1 200 OK", version_body("/r", 1))
    cache_codes(proxy, 1)
    if changes:
        origin.change("/r")

    status_line, headers, body, head = exchange(proxy, request(origin.port, "/r", lines))
    assert int(status_line.split()[1]) == status, head
    if status == 304:
        assert body == b""
        assert headers["x-cache"].startswith("HIT from Kestrivan")
        if validators != "last-modified":
            assert headers["etag"] == '"v1"'
    else:
        assert body == version_body("/r", version)
    assert len(origin.origin.requests) == (2 if asked else 1)
    if asked:
        sent = origin.origin.requests[1]
        if lines.startswith(b"If-Match"):
            # Passed on as the client wrote it; nothing of the cache's.
            assert header_values(sent, "If-Match") == ['"v1"']
            assert header_values(sent, "If-None-Match") == []
        else:
            # The cache's own validators, never the client's.
            expected_tags = ['"v1"'] if validators != "last-modified" else []
            expected_since = [LM1] if validators != "etag" else []
            assert header_values(sent, "If-None-Match") == expected_tags, sent
            assert header_values(sent, "If-Modified-Since") == expected_since, sent
    assert cache_codes(proxy, 2)[1] == code

    # The next client, without conditions, gets what the origin holds now,
    # and its revalidation (if any) asks about the copy the cache holds now.
    current = origin.resources["/r"]["version"]
    status_line, headers, body, head = exchange(proxy, request(origin.port, "/r"))
    assert (status_line, body) == ("HTTP/1.1 200 OK", version_body("/r", current))
    for sent in origin.origin.requests[2:]:
        assert header_values(sent, "If-None-Match") in ([], ['"v%d"' % current])


@pytest.mark.parametrize("control", [STALE, FRESH])
def test_answers_without_body_keep_both_connections(proxy_factory, origin_factory, control):
    """A 304, the origin's to the cache or the cache's to the client, ends
    with its header: the client's connection and the origin's go on."""
    origin = VersionedOrigin(origin_factory)
    origin.add("/r", "etag", control)
    proxy = proxy_factory(extra_sections=cache_section())
    with proxy.connect() as client:
        reader = HttpReader(client)
        for lines, status in [(b"", "HTTP/1.1 200 OK"), (TAG_V1, "HTTP/1.1 304 Not Modified"),
                              (b"", "HTTP/1.1 200 OK")]:
            client.sendall(request(origin.port, "/r", lines + b"Proxy-Connection: keep-alive\r\n")
                           .replace(b"Connection: close\r\n", b""))
            got = reader.response()
            assert got is not None and got[0] == status, (lines, got)
            assert got[1]["proxy-connection"] == "keep-alive"
    assert len(origin.origin.requests) == (3 if control == STALE else 1)
    assert origin.origin.connections == 1


def test_squid_child_revalidates_through_the_cache(proxy_factory, origin_factory,
                                                   squid_factory):
    """A real downstream cache asks with its copy's validators; the cache
    answers with a 304 of its own when the origin confirms its copy, and
    with the new version once the origin changed."""
    origin = VersionedOrigin(origin_factory)
    origin.add("/r", "etag", "max-age=3600")
    proxy = proxy_factory(extra_sections=cache_section())
    squid = squid_factory("child", [
        "cache_peer 127.0.0.1 parent %d 0 no-query no-digest default" % proxy.port,
        "never_direct allow all",
        "http_access allow all",
    ])

    def through_squid(lines=b""):
        with squid_connect(squid) as client:
            client.sendall(b"GET http://127.0.0.1:%d/r HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           b"Connection: close\r\n%s\r\n" % (origin.port, origin.port, lines))
            return HttpReader(client).response()

    assert through_squid()[::2] == ("HTTP/1.1 200 OK", version_body("/r", 1))
    # Reloads make squid revalidate its copy; the cache is asked to as well.
    reload = b"Cache-Control: max-age=0\r\n"
    assert through_squid(reload)[::2] == ("HTTP/1.1 200 OK", version_body("/r", 1))
    assert wait_for(lambda: len(native_lines(proxy)) >= 2, 10)
    second = parse_native(native_lines(proxy)[1])
    assert (second["cache"], second["status"]) == ("TCP_REFRESH_HIT", "304"), native_lines(proxy)
    assert header_values(origin.origin.requests[1], "If-None-Match") == ['"v1"']
    origin.change("/r")
    assert through_squid(reload)[::2] == ("HTTP/1.1 200 OK", version_body("/r", 2))
    assert through_squid()[::2] == ("HTTP/1.1 200 OK", version_body("/r", 2))
    for sent in origin.origin.requests[1:]:
        assert header_values(sent, "If-None-Match") == ['"v1"'], sent
    assert len(origin.origin.requests) == 3


def squid_connect(squid):
    return socket.create_connection((squid.address, squid.port), timeout=20)


# An answer to an unsafe method and the GET copy it concerns: (case,
# status of the answer, its further lines - {p} is the case's own path
# prefix, {port} the origin's port, {other} another - the path asked, the
# path whose copy is watched, whether that copy goes).
UNSAFE_CASES = [
    ("request URL", 200, "", "/a", "/a", True),
    ("no content", 204, "", "/a", "/a", True),
    ("relative Location", 303, "Location: b\r\n", "/form", "/b", True),
    ("absolute Location", 201, "Location: http://127.0.0.1:{port}{p}/c\r\n", "/form", "/c", True),
    ("Content-Location", 200, "Content-Location: {p}/d\r\n", "/form", "/d", True),
    ("Location of another host", 201, "Location: http://elsewhere.test:{port}{p}/e\r\n", "/form",
     "/e", False),
    ("Location of another port", 201, "Location: http://127.0.0.1:{other}{p}/e\r\n", "/form",
     "/e", False),
    ("refused", 403, "", "/f", "/f", False),
    ("not found", 404, "Location: {p}/g\r\n", "/form", "/g", False),
]


@pytest.mark.parametrize("method", [b"POST", b"PUT", b"DELETE", b"PATCH"])
def test_unsafe_methods_invalidate_what_they_changed(proxy_factory, origin_factory, method):
    fetched = {}
    answers = {}

    def script(raw, client):
        verb, target = raw.split(b" ")[:2]
        path = target.decode()
        if verb == b"GET":
            fetched[path] = fetched.get(path, 0) + 1
            body = version_body(path, fetched[path])
            client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        else:
            status, lines = answers[path]
            client.sendall(b"HTTP/1.1 %d X\r\n%sContent-Length: 0\r\n\r\n"
                           % (status, lines.encode()))

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    for number, (name, status, lines, asked, watched, gone) in enumerate(UNSAFE_CASES):
        # Paths of its own per case: no case sees another's copies.
        prefix = "/%d" % number
        asked, watched = prefix + asked, prefix + watched
        answers[asked] = (status, lines.format(p=prefix, port=origin.port, other=origin.port + 1))
        for expected in ("MISS", "HIT"):
            got = exchange(proxy, request(origin.port, watched))
            assert got[0] == "HTTP/1.1 200 OK" and got[1]["x-cache"].startswith(expected), name
        data = request(origin.port, asked, method=method,
                       body=b"x" if method != b"DELETE" else b"")
        status_line = exchange(proxy, data)[0]
        assert status_line.startswith("HTTP/1.1 %d" % status), (name, status_line)
        _, headers, body, _ = exchange(proxy, request(origin.port, watched))
        assert headers["x-cache"].startswith("MISS" if gone else "HIT"), name
        assert body == version_body(watched, 2 if gone else 1), name


# The cache's revalidation of a copy stored under a tag, answered by a 304
# naming the tag in one form or the other (as a parent that decodes bodies
# may weaken a 200's tag and not its 304's). A strong tag on a 304 confirms
# only a copy stored under that same strong tag: a weak one names bytes
# that strong tag does not, and is asked for again; a weak tag on the 304
# confirms by the weak comparison, and the copy takes it. (the copy's tag,
# the 304's, whether it confirms)
@pytest.mark.parametrize("stored, answered, confirms", [
    pytest.param('W/"v1"', '"v1"', False, id="weak-copy-strong-304"),
    pytest.param('W/"v1"', 'W/"v1"', True, id="weak-copy-weak-304"),
    pytest.param('"v1"', 'W/"v1"', True, id="strong-copy-weak-304"),
    pytest.param('"v1"', '"v1"', True, id="strong-copy-strong-304"),
])
def test_a_304_confirms_a_copy_by_the_form_of_its_tag(proxy_factory, origin_factory, stored,
                                                      answered, confirms):
    def script(raw, client):
        if header_values(raw, "If-None-Match"):
            client.sendall(b"HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=0\r\n"
                           b"ETag: %s\r\n\r\n" % answered.encode())
            return
        body = b"answer %d" % len(origin.requests)
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=0\r\nETag: %s\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (stored.encode(), len(body), body))

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    first = exchange(proxy, request(origin.port, "/tagged"))
    assert first[::2] == ("HTTP/1.1 200 OK", b"answer 1") and first[1]["etag"] == stored
    status_line, headers, body, head = exchange(proxy, request(origin.port, "/tagged"))
    assert status_line == "HTTP/1.1 200 OK"
    # Asked with the copy's tag as stored.
    assert header_values(origin.requests[1], "If-None-Match") == [stored]
    if confirms:
        # The copy answers, named as the 304 named it.
        assert (body, headers["etag"]) == (b"answer 1", answered)
        assert len(origin.requests) == 2
        assert cache_codes(proxy, 2)[1] == "TCP_REFRESH_HIT"
    else:
        # Asked again, plainly; the new 200 answers.
        assert (body, headers["etag"]) == (b"answer 3", stored)
        assert len(origin.requests) == 3
        assert header_values(origin.requests[2], "If-None-Match") == []
        assert cache_codes(proxy, 2)[1] == "TCP_REFRESH_MISS"


# A response's Age: (Cache-Control, Age it arrives with, whether the next
# request must ask the origin).
@pytest.mark.parametrize("control, age, revalidated", [
    pytest.param("max-age=60", 100000, True, id="far-beyond-max-age"),
    pytest.param("max-age=60", 60, True, id="at-max-age"),
    pytest.param("s-maxage=60, max-age=3600", 60, True, id="at-s-maxage"),
    pytest.param("max-age=3600", 50, False, id="within-max-age"),
])
def test_the_age_a_response_arrives_with_counts(proxy_factory, origin_factory, control, age,
                                                revalidated):
    origin = VersionedOrigin(origin_factory)
    origin.add("/r", "etag", control, "Age: %d\r\n" % age)
    proxy = proxy_factory(extra_sections=cache_section())
    assert exchange(proxy, request(origin.port, "/r"))[2] == version_body("/r", 1)
    status_line, headers, body, head = exchange(proxy, request(origin.port, "/r"))
    assert (status_line, body) == ("HTTP/1.1 200 OK", version_body("/r", 1))
    assert len(origin.origin.requests) == (2 if revalidated else 1)
    ages = header_values(head, "Age")
    assert len(ages) == 1, head
    if revalidated:
        # Confirmed just now: as old as the origin's 304 says (it said
        # nothing), not as old as the copy arrived.
        assert int(ages[0]) < 5
        assert header_values(origin.origin.requests[1], "If-None-Match") == ['"v1"']
    else:
        # The age it arrived with plus its time here, growing as it waits.
        first = int(ages[0])
        assert age <= first < age + 5

        def older():
            head = exchange(proxy, request(origin.port, "/r"))[3]
            return int(header_values(head, "Age")[0]) > first

        assert wait_for(older, 10, interval=0.2)
        assert len(origin.origin.requests) == 1


# Request directives on a stored copy: (case, Cache-Control of the stored
# response, or None when nothing is stored first; the request's lines; its
# HTTP version; the status it gets; whether it reaches the origin; whether
# the plain request after it does).
REQUEST_CASES = [
    ("no-store on a miss", None, b"Cache-Control: no-store\r\n", b"HTTP/1.1", 200, True, True),
    ("no-store, spelled otherwise", None, b"Cache-Control: max-age=10, NO-STORE\r\n",
     b"HTTP/1.1", 200, True, True),
    ("no-store on a second line", None,
     b"Cache-Control: max-age=10\r\nCache-Control: no-store\r\n", b"HTTP/1.1", 200, True, True),
    ("no-store answered by a stored copy", FRESH, b"Cache-Control: no-store\r\n", b"HTTP/1.1",
     200, True, False),
    ("Pragma no-cache", FRESH, b"Pragma: no-cache\r\n", b"HTTP/1.1", 200, True, False),
    ("Pragma no-cache from HTTP/1.0", FRESH, b"Pragma: no-cache\r\n", b"HTTP/1.0", 200, True,
     False),
    ("Pragma beside Cache-Control", FRESH, b"Pragma: no-cache\r\nCache-Control: max-stale=5\r\n",
     b"HTTP/1.1", 200, False, False),
    ("max-age=0", FRESH, b"Cache-Control: max-age=0\r\n", b"HTTP/1.1", 200, True, False),
    ("no-cache in capitals", FRESH, b"Cache-Control: No-Cache\r\n", b"HTTP/1.1", 200, True,
     False),
    ("max-stale on a stale copy", STALE, b"Cache-Control: max-stale\r\n", b"HTTP/1.1", 200, False,
     True),
    ("only-if-cached, fresh copy", FRESH, b"Cache-Control: only-if-cached\r\n", b"HTTP/1.1", 200,
     False, False),
    ("only-if-cached, stale copy", STALE, b"Cache-Control: only-if-cached\r\n", b"HTTP/1.1", 504,
     False, True),
    ("only-if-cached, nothing stored", None, b"Cache-Control: only-if-cached\r\n", b"HTTP/1.1",
     504, False, True),
]


@pytest.mark.parametrize("name, control, lines, version, status, asked, next_asked",
                         REQUEST_CASES, ids=[case[0] for case in REQUEST_CASES])
def test_request_directives(proxy_factory, origin_factory, name, control, lines, version, status,
                            asked, next_asked):
    origin = VersionedOrigin(origin_factory)
    origin.add("/r", "etag", control or FRESH)
    proxy = proxy_factory(extra_sections=cache_section())
    if control is not None:
        assert exchange(proxy, request(origin.port, "/r"))[2] == version_body("/r", 1)
        cache_codes(proxy, 1)
    before = len(origin.origin.requests)
    status_line, headers, body, head = exchange(proxy, request(origin.port, "/r", lines,
                                                               version=version))
    assert int(status_line.split()[1]) == status, head
    if status == 200:
        assert body == version_body("/r", 1)
    assert len(origin.origin.requests) == before + (1 if asked else 0)
    cache_codes(proxy, before + 1)
    before = len(origin.origin.requests)
    assert exchange(proxy, request(origin.port, "/r"))[2] == version_body("/r", 1)
    assert len(origin.origin.requests) == before + (1 if next_asked else 0)


def test_no_store_keeps_an_ftp_download_out_of_the_cache(proxy_factory, vsftpd):  # noqa: F811
    # An hour old, so that the copy's lifetime (a share of the file's age,
    # which a listing gives to the minute) outlasts the test: written just
    # now, in the minute's first second, it would be stale at once.
    hour_ago = time.time() - 3600
    os.utime(os.path.join(vsftpd["root"], "hello.txt"), (hour_ago, hour_ago))
    proxy = proxy_factory(extra_sections=ftp_section() + cache_section())
    url = vsftpd["base"] + "/hello.txt"
    for extra in (["-H", "Cache-Control: no-store"], [], []):
        result = ftp_curl(proxy, url, extra=extra)
        assert (statuses(result), result.stdout) == ([b"200"], b"hello over ftp\n"), result.stderr
    assert [record["cache"] for record in records(proxy, 3)] == ["TCP_MISS", "TCP_MISS", "TCP_HIT"]


def received_directives(head):
    return [d.strip().lower() for value in header_values(head, "Cache-Control")
            for d in value.split(",")]


def two_cache_control_lines(origin_factory, proxy_factory):
    body = b"for one client"

    def script(raw, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: private\r\n"
                       b"Cache-Control: max-age=600\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(body), body))

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    return origin, proxy, [exchange(proxy, request(origin.port, "/p")) for _ in range(2)]


def test_private_on_the_first_of_two_cache_control_lines_is_not_stored(origin_factory,
                                                                       proxy_factory):
    origin, proxy, answers = two_cache_control_lines(origin_factory, proxy_factory)
    assert [a[1]["x-cache"][:4] for a in answers] == ["MISS", "MISS"]
    assert len(origin.requests) == 2


def test_private_on_the_first_of_two_cache_control_lines_is_forwarded(origin_factory,
                                                                       proxy_factory):
    origin, proxy, answers = two_cache_control_lines(origin_factory, proxy_factory)
    for answer in answers:
        assert "private" in received_directives(answer[3]), answer[3]
        assert "max-age=600" in received_directives(answer[3]), answer[3]
