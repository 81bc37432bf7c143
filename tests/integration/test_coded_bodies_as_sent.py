"""Coded bodies through the real daemon, as the client gets them: the origin
codes its page whatever it is asked (as the daemon, by default, asks for no
coding), and the client receives the origin's bytes - byte for byte, with
their Content-Encoding, Content-Length and strong ETag - when the response
says no-transform or the client's Accept-Encoding takes the coding; else
the decoded page with its ETag made weak. A HEAD gets the header the GET
gets, and a copy from the cache is served to each client by the same rule,
whoever's request stored it. The checks read the decoded text all the same:
a keyword rule blocks a page that only its coded bytes hide. A range is a
range of the body as the client gets it whole: of the decoded page for a
client that does not take the coding, never of the coded bytes. A page the
daemon codes itself (compress-out) is coded by the client's own
Accept-Encoding and varies by it."""
import hashlib
import zlib

import pytest

from codings import decode, encode
from conftest import HttpReader, wait_for
from test_answer_framing import Answer
from test_cache import cache_codes, cache_section
from test_cache_validation import header_values
from test_request_road import origin_factory  # noqa: F401 (pytest fixture)
from test_rewrite import rewrite_rule
from test_url_command_pages import keywords

PAGE = b"<html><body>" + b"".join(b"<p>line %d of the page</p>\n" % n for n in range(3000)) + \
    b"</body></html>\n"
BLOCKED_PAGE = PAGE.replace(b"line 1500 ", b"casino poker ")
ETAG = '"strong1"'
ENDED = "disconnected after making 1 requests"


def sha(data):
    return hashlib.sha256(data).hexdigest()


# Accept-Encoding values (None: the line is not sent) and whether each takes
# a body in `coding`.
def accept_cases(coding):
    return [
        (None, False),
        ("gzip, deflate, br, zstd", True),
        ("%s;q=0, *" % coding, False),
        ("*", True),
        ("identity", False),
        ("%s;q=0.5" % coding.upper(), True),
    ]


CHECKS = {
    "none": "",
    # A keyword rule makes every text page pass the check on its decoded text.
    "keyword": keywords(10, ("gambling", "text/html", "casino", 6), ("cards", "", "poker", 5)),
}

CASES = [(coding, no_transform, check) for coding in ["gzip", "deflate", "br", "zstd"]
         for no_transform in [False, True] for check in sorted(CHECKS)]


def coded_origin(origin_factory, coding, no_transform):  # noqa: F811
    """The page (or, under /blocked, one with words the keyword rule refuses)
    in `coding`, cacheable, with a strong ETag."""
    bodies = {b"/blocked": encode(coding, BLOCKED_PAGE), b"": encode(coding, PAGE)}

    def script(request, client):
        target = request.split(b" ", 2)[1]
        body = bodies[b"/blocked"] if target.endswith(b"/blocked") else bodies[b""]
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: %s\r\n"
                "Cache-Control: max-age=600%s\r\nETag: %s\r\nVary: Accept-Encoding\r\n"
                "Content-Length: %d\r\n\r\n"
                % (coding, ", no-transform" if no_transform else "", ETAG, len(body)))
        client.sendall(head.encode())
        if not request.startswith(b"HEAD "):
            client.sendall(body)

    return origin_factory(script), bodies[b""]


def ask(proxy, port, path, method, accept, lines=""):
    extra = ("" if accept is None else "Accept-Encoding: %s\r\n" % accept) + lines
    request = ("%s http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
               "Connection: close\r\n\r\n" % (method, port, path, port, extra))
    ended = proxy.log().count(ENDED)
    with proxy.connect() as client:
        client.sendall(request.encode())
        answer = HttpReader(client).response(head=method == "HEAD")
    # The request has let go of its cache object (a copy it stored is
    # whole) before the next one asks for it.
    assert wait_for(lambda: proxy.log().count(ENDED) > ended, interval=0.002)
    return answer


def expect(coding, coded, as_sent):
    """The header fields and body digest the client must get."""
    if as_sent:
        return {"content-encoding": coding, "content-length": str(len(coded)), "etag": ETAG,
                "sha": sha(coded)}
    return {"content-encoding": None, "content-length": str(len(PAGE)), "etag": "W/" + ETAG,
            "sha": sha(PAGE)}


def received(headers, body, method):
    got = {"content-encoding": headers.get("content-encoding"),
           "content-length": headers.get("content-length"), "etag": headers.get("etag")}
    if method == "GET":
        got["sha"] = sha(body)
    return got


@pytest.mark.parametrize("coding,no_transform,check", CASES,
                         ids=["%s-%s-%s" % (c, "no-transform" if n else "transform", k)
                              for c, n, k in CASES])
def test_coded_bodies_by_accept_encoding_method_and_cache(proxy_factory, origin_factory,  # noqa: F811
                                                          coding, no_transform, check):
    origin, coded = coded_origin(origin_factory, coding, no_transform)
    proxy = proxy_factory(extra_sections=cache_section() + CHECKS[check], maxdownload="4M")
    accepts = accept_cases(coding)
    requests = 0
    for number, (accept, takes) in enumerate(accepts):
        as_sent = no_transform or takes
        wanted = expect(coding, coded, as_sent)
        path = "/page%d" % number
        # A miss stores the copy; the same client's GET is then a hit, and
        # so is every other client's, each served by the rule for it.
        for method, source in [("GET", "miss"), ("GET", "hit"), ("HEAD", "origin")]:
            status, headers, body = ask(proxy, origin.port, path, method, accept)
            requests += 1
            case = (accept, method, source)
            assert status == "HTTP/1.1 200 OK", case
            if method == "HEAD" and not as_sent:
                # A HEAD tells no length it does not know.
                wanted_head = dict(wanted, **{"content-length": None})
                assert received(headers, body, method) == \
                    {k: v for k, v in wanted_head.items() if k != "sha"}, case
            elif method == "HEAD":
                assert received(headers, body, method) == \
                    {k: v for k, v in wanted.items() if k != "sha"}, case
            else:
                assert received(headers, body, method) == wanted, case
        for other, (other_accept, other_takes) in enumerate(accepts):
            status, headers, body = ask(proxy, origin.port, path, "GET", other_accept)
            requests += 1
            assert received(headers, body, "GET") == \
                expect(coding, coded, no_transform or other_takes), (accept, other_accept)
    codes = cache_codes(proxy, requests)
    per_path = 3 + len(accepts)
    for number in range(len(accepts)):
        mine = codes[number * per_path:(number + 1) * per_path]
        assert mine[0] == "TCP_MISS" and mine[1] == "TCP_HIT", (number, mine)
        assert all(code == "TCP_HIT" for code in mine[3:]), (number, mine)

    # The checks read the decoded text, whatever goes out.
    status, _, body = ask(proxy, origin.port, "/blocked", "GET", "gzip, deflate, br, zstd")
    if check == "keyword":
        assert status == "HTTP/1.1 403 Forbidden" and b"Page Blocked" in body
    else:
        assert status == "HTTP/1.1 200 OK"
        assert sha(body) == sha(encode(coding, BLOCKED_PAGE))


# The cache's 304 to a client's conditions names the copy as that client
# holds it: decoded (weak tag, no coding) or as sent.
@pytest.mark.parametrize("accept,held,etag,coding", [
    (None, 'W/"strong1"', 'W/"strong1"', None),
    ("gzip", '"strong1"', '"strong1"', "gzip"),
], ids=["decoded", "as-sent"])
def test_not_modified_from_the_cache_names_the_copy_the_client_holds(
        proxy_factory, origin_factory, accept, held, etag, coding):  # noqa: F811
    origin, coded = coded_origin(origin_factory, "gzip", False)
    proxy = proxy_factory(extra_sections=cache_section())
    assert ask(proxy, origin.port, "/kept", "GET", accept)[0] == "HTTP/1.1 200 OK"
    request = ("GET http://127.0.0.1:%d/kept HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
               "If-None-Match: %s\r\nConnection: close\r\n\r\n"
               % (origin.port, origin.port,
                  "" if accept is None else "Accept-Encoding: %s\r\n" % accept, held))
    with proxy.connect() as client:
        client.sendall(request.encode())
        status, headers, body = HttpReader(client).response(head=True)
    assert status == "HTTP/1.1 304 Not Modified"
    assert headers.get("etag") == etag and headers.get("content-encoding") == coding, headers
    assert len(origin.requests) == 1


# Conditions with the page's tag, weak as a decoded page carries it or
# strong as the origin made it, from a client that gets the page decoded
# (no Accept-Encoding) or as sent (gzip), on a fresh copy the cache keeps,
# on a stale one it revalidates with the copy's own tag, or on a page it
# never stores (no-store, so the condition goes to the origin as the
# client wrote it). The origin codes its page whatever it is asked, and
# answers as an origin does (nginx's way): If-None-Match by the weak
# comparison with a 304 that names the strong tag and no coding, If-Match
# and If-Range by the strong comparison. A 304 names the tag as the 200 the
# client holds named it; a weakened tag never passes a strong comparison;
# a part is never cut from the decoded page under the origin's tag.
def conditional_origin(origin_factory):  # noqa: F811
    coded = encode("gzip", PAGE)

    def script(request, client):
        target = request.split(b" ", 2)[1]
        control = {b"/relayed": "no-store", b"/stale": "max-age=0"}.get(target, "max-age=600")
        lines = {}
        for line in request.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            lines[name.strip().lower()] = value.strip()
        tags = [tag.strip() for tag in lines.get("if-none-match", "").split(",") if tag.strip()]
        common = "ETag: %s\r\nCache-Control: %s\r\nVary: Accept-Encoding\r\n" % (ETAG, control)
        if any(tag == "*" or tag.replace("W/", "", 1) == ETAG for tag in tags):
            client.sendall(("HTTP/1.1 304 Not Modified\r\n%s\r\n" % common).encode())
            return
        matches = [tag.strip() for tag in lines.get("if-match", ETAG).split(",")]
        if ETAG not in matches and "*" not in matches:
            client.sendall(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n")
            return
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n" + common
        body = coded
        wanted = lines.get("range")
        if wanted is not None and lines.get("if-range", ETAG) == ETAG:
            first, _, last = wanted.split("=")[1].partition("-")
            body = coded[int(first):int(last) + 1]
            last = int(first) + len(body) - 1
            head = head.replace("200 OK", "206 Partial Content") + \
                "Content-Range: bytes %s-%d/%d\r\n" % (first, last, len(coded))
        client.sendall(head.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)

    return origin_factory(script), coded


WEAK = "W/" + ETAG
PART = "Range: bytes=0-99\r\n"
# (case, client's Accept-Encoding, the condition's lines, the status it
# gets, the ETag and coding it names, what the body is: "page", "coded", a
# part of the coded bytes "part", or "" for none; and the requests it costs
# the origin where no stored copy answers it: a part of the coded bytes,
# where the client gets the page decoded, is asked for whole)
CONDITIONS = [
    ("none-match-weak", None, "If-None-Match: %s\r\n" % WEAK, 304, WEAK, None, "", 1),
    ("none-match-weak-in-list", None, "If-None-Match: \"other\", %s\r\n" % WEAK, 304, WEAK,
     None, "", 1),
    ("none-match-strong", "gzip", "If-None-Match: %s\r\n" % ETAG, 304, ETAG, None, "", 1),
    ("match-weak", None, "If-Match: %s\r\n" % WEAK, 412, None, None, "", 1),
    ("match-strong", None, "If-Match: %s\r\n" % ETAG, 200, WEAK, None, "page", 1),
    ("match-weak", "gzip", "If-Match: %s\r\n" % WEAK, 412, None, None, "", 1),
    ("range-weak", None, PART + "If-Range: %s\r\n" % WEAK, 200, WEAK, None, "page", 1),
    ("range-strong", None, PART + "If-Range: %s\r\n" % ETAG, 200, WEAK, None, "page", 2),
    ("range-weak", "gzip", PART + "If-Range: %s\r\n" % WEAK, 200, ETAG, "gzip", "coded", 1),
    ("range-strong", "gzip", PART + "If-Range: %s\r\n" % ETAG, 206, ETAG, "gzip", "part", 1),
]
CONDITION_CASES = [(kept,) + case for kept in ["stored", "stale", "relayed"]
                   for case in CONDITIONS]


@pytest.mark.parametrize(
    "kept,name,accept,lines,status,etag,coding,body,upstream", CONDITION_CASES,
    ids=["%s-%s-%s" % (c[0], c[2] or "decoded", c[1]) for c in CONDITION_CASES])
def test_conditions_with_the_tag_of_a_coded_page(proxy_factory, origin_factory,  # noqa: F811
                                                 kept, name, accept, lines, status, etag,
                                                 coding, body, upstream):
    origin, coded = conditional_origin(origin_factory)
    proxy = proxy_factory(extra_sections=cache_section())
    path = "/" + kept
    plain = expect("gzip", coded, accept is not None)
    # The client gets the page first (a copy the cache keeps, or not).
    assert received(*ask(proxy, origin.port, path, "GET", accept)[1:], "GET") == plain
    got_status, headers, got_body = ask(proxy, origin.port, path, "GET", accept, lines)
    by_copy = kept != "relayed" and "If-None-Match" in lines
    if status == 304 and by_copy and accept is not None:
        # The cache's 304 names its copy's coding, which the client takes.
        coding = "gzip"
    assert got_status.split()[1] == str(status), (got_status, headers)
    assert (headers.get("etag"), headers.get("content-encoding")) == (etag, coding), headers
    assert got_body == {"page": PAGE, "coded": coded, "part": coded[:100], "": b""}[body]
    # The condition reached the origin as the client wrote it, unless the
    # cache's copy answered it: fresh, or confirmed with the copy's own tag.
    if kept == "stored" and by_copy:
        assert len(origin.requests) == 1
    elif by_copy:
        assert len(origin.requests) == 2
        assert header_values(origin.requests[1], "If-None-Match") == [ETAG]
    else:
        assert len(origin.requests) == 1 + upstream
        field, value = lines.split("\r\n")[-2].split(": ", 1)
        assert header_values(origin.requests[1], field) == [value], origin.requests[1]
    # And a 200 after it, as the client's GET of the page gets it.
    assert received(*ask(proxy, origin.port, path, "GET", accept)[1:], "GET") == plain


# A rule that changes the decoded text: the changed text goes out, decoded,
# its ETag weak - the origin's coded bytes would undo the rule.
@pytest.mark.parametrize("accept", ["gzip", None])
def test_a_rule_that_changes_the_text_sends_it_decoded(proxy_factory, origin_factory,  # noqa: F811
                                                       accept):
    origin, coded = coded_origin(origin_factory, "gzip", False)
    rule = "<rewrite><enabled>true</enabled>%s</rewrite>" % rewrite_rule(
        r"line\ 7\ of", "line seven of", "body", mime_type="^text/")
    proxy = proxy_factory(extra_sections=rule)
    status, headers, body = ask(proxy, origin.port, "/changed", "GET", accept)
    assert status == "HTTP/1.1 200 OK"
    assert body == PAGE.replace(b"line 7 of", b"line seven of")
    assert "content-encoding" not in headers and headers["etag"] == "W/" + ETAG


# A range of a page the origin codes whatever it is asked: the client that
# takes the coding gets the part of the coded bytes, as the origin sent it;
# the one that does not gets the part of the decoded page - the body its
# GET of the whole gets -, never coded bytes it would join to decoded ones.
# An If-Range names the origin's bytes: the decoded page goes whole.
LAST_MODIFIED = "Sat, 01 Jan 2000 00:00:00 GMT"
RANGES = [
    ("gzip", "bytes=0-99", 206, slice(0, 100), True),
    ("gzip", "bytes=10-20", 206, slice(10, 21), True),
    (None, "bytes=0-99", 206, slice(0, 100), False),
    (None, "bytes=-50", 206, slice(-50, None), False),
    (None, "bytes=10-20\r\nIf-Range: " + LAST_MODIFIED, 200, slice(None), False),
]


@pytest.mark.parametrize("accept,ranges,status,part,as_sent", RANGES,
                         ids=["%s-%s" % (c[0], c[1].split("\r")[0] + ("-if" if "If" in c[1] else ""))
                              for c in RANGES])
def test_a_range_is_a_part_of_the_body_the_client_gets(proxy_factory, origin_factory,  # noqa: F811
                                                       accept, ranges, status, part, as_sent):
    coded = encode("gzip", PAGE)

    def script(request, client):
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                "ETag: %s\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\n" % (ETAG, LAST_MODIFIED))
        body = coded
        asked = [line for line in request.split(b"\r\n") if line.lower().startswith(b"range:")]
        if asked:
            first, _, last = asked[0].split(b"=")[1].partition(b"-")
            start = int(first) if first else len(coded) - int(last)
            end = int(last) if first else len(coded) - 1
            body = coded[start:end + 1]
            head = head.replace("200 OK", "206 Partial Content")
            head += "Content-Range: bytes %d-%d/%d\r\n" % (start, end, len(coded))
        client.sendall(head.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)

    origin = origin_factory(script)
    proxy = proxy_factory()
    extra = "Range: %s\r\n" % ranges
    if accept is not None:
        extra += "Accept-Encoding: %s\r\n" % accept
    with proxy.connect() as client:
        client.sendall(("GET http://127.0.0.1:%d/ranged HTTP/1.1\r\nHost: x\r\n%s"
                        "Connection: close\r\n\r\n" % (origin.port, extra)).encode())
        got_status, headers, body = HttpReader(client).response()
    assert got_status.split()[1] == str(status), (got_status, headers)
    whole = coded if as_sent else PAGE
    assert body == whole[part]
    assert headers.get("content-encoding") == ("gzip" if as_sent else None)
    assert headers.get("etag") == (ETAG if as_sent else "W/" + ETAG)
    if status == 206:
        first = len(whole) - len(body) if part.start is not None and part.start < 0 else \
            (part.start or 0)
        assert headers["content-range"] == "bytes %d-%d/%d" % (first, first + len(body) - 1,
                                                               len(whole))


# The proxy's own coding of a plain page (compress-out): by the client's own
# Accept-Encoding, whether or not the road kept that field from the origin
# (compress-in off removes it, on keeps a client's that takes a coding); the
# page varies by it, and its ETag names other bytes than the origin's.
# (compress-in, Accept-Encoding, no-transform, the coding the client gets)
COMPRESSED = [
    ("false", "gzip", False, "gzip"),
    ("true", "gzip", False, "gzip"),
    ("false", "gzip;q=0, deflate", False, "deflate"),
    ("false", "br", False, None),
    ("false", None, False, None),
    ("true", None, False, None),
    ("false", "gzip", True, None),
]


@pytest.mark.parametrize("compressin,accept,no_transform,coding", COMPRESSED,
                         ids=["in-%s-%s-%s" % (c[0], c[1], "no-transform" if c[2] else "plain")
                              for c in COMPRESSED])
def test_compress_out_follows_the_client_s_own_accept_encoding(
        proxy_factory, origin_factory, compressin, accept, no_transform, coding):  # noqa: F811
    def script(request, client):
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nETag: %s\r\n"
                "Vary: Cookie\r\n%sContent-Length: %d\r\n\r\n"
                % (ETAG, "Cache-Control: no-transform\r\n" if no_transform else "", len(PAGE)))
        client.sendall(head.encode() + PAGE)

    origin = origin_factory(script)
    proxy = proxy_factory(compressin=compressin, compressout="true", compressmime="text/html")
    with proxy.connect() as client:
        client.sendall(("GET http://127.0.0.1:%d/plain HTTP/1.1\r\nHost: x\r\n%s\r\n"
                        % (origin.port, "" if accept is None else
                           "Accept-Encoding: %s\r\n" % accept)).encode())
        answer = Answer(client)
    headers, body = answer.headers, answer.body
    assert answer.status == "HTTP/1.1 200 OK"
    assert headers.get("content-encoding") == coding, headers
    assert int(headers["content-length"]) == len(body)
    if coding is None:
        assert body == PAGE and headers["etag"] == ETAG
        return
    if coding == "deflate":
        # The daemon writes the deflate stream without its zlib wrapper, as
        # browsers and curl read it too.
        body = zlib.decompress(body, -zlib.MAX_WBITS)
    else:
        body = decode(coding, body)
    assert body == PAGE
    assert headers["etag"] == "W/" + ETAG
    # The origin's Vary stays, Accept-Encoding beside it.
    varies = [name.strip().lower() for name in headers["vary"].split(",")]
    assert "accept-encoding" in varies and "cookie" in varies, headers
