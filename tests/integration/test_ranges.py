"""Range requests through the daemon against the checks that read bodies: a
real clamd (on a signature database written here), the keyword filter, and
no check at all. nginx is the origin, logging the Range and If-Range it
receives; scripted origins play the hostile or odd ones.

With a check on, a piece never goes out before the whole object was
examined: the halves of a flagged object are both refused, and a clean
object's ranges are cut from the examined whole, byte for byte what the
origin holds. Without a check Range reaches the origin and its own answer
comes back. A 206 the origin sends unasked, where a check wants the body, is
refused with one line per check; an object over the download buffer goes
whole, logged as every such body; over FTP the whole file is fetched and
examined, whatever Range says."""
import gzip
import os
import re
import subprocess

import pytest

from conftest import free_port, read_text, wait_for
from nginx_origin import running_nginx
from test_cache import cache_codes, cache_section
from test_clamav import CLEAN, INFECTED, MARKER, VIRUS, clamav_section, clamd  # noqa: F401 (fixture)
from test_ftp import curl as ftp_curl
from test_ftp import ftp_section, pyftpd  # noqa: F401 (fixture)
from test_request_road import origin_factory  # noqa: F401 (fixture)
from test_url_command_pages import keywords

# A page the keyword filter refuses (two words of 6 each against 10); the
# halves 0-28 and 29- hold one word each, and each alone would pass. The
# rules read HTML alone: the type is not known before the response comes.
GAMBLING = b"<html><body>casino games and poker nights</body></html>\n"
KEYWORD_RULES = keywords(10, ("casino", "^text/html", "casino", 6),
                         ("poker", "^text/html", "poker", 6))
# A body rewrite of HTML pages.
SECRET = b"<html><body>the secret word, then some more text</body></html>\n"
REWRITE_RULES = ("<rewrite><enabled>true</enabled><rules><enabled>true</enabled>"
                 "<comment></comment><profiles></profiles><mime_type>^text/html</mime_type>"
                 "<pattern>secret</pattern><replacement>[removed]</replacement>"
                 "<targets>body</targets></rules></rewrite>")
# A clean page long enough for every range of the table.
PAGE = (b"<html><body>" + b"".join(b"line %03d of the page\n" % i for i in range(20))
        + b"</body></html>\n")
# Last-Modified of nginx's files: well before any Date, so a strong validator.
MODIFIED = 1598954400  # Tue, 01 Sep 2020 10:00:00 GMT
MODIFIED_TEXT = "Tue, 01 Sep 2020 10:00:00 GMT"

CHECKS = ["none", "clamav", "keyword"]


def check_sections(check, request):
    """The configuration of the check; clamd is started only for its own."""
    if check == "clamav":
        return clamav_section(request.getfixturevalue("clamd").socket_path)
    return KEYWORD_RULES if check == "keyword" else ""


@pytest.fixture
def nginx(workdir):
    root = os.path.join(workdir, "www")
    os.makedirs(root)
    files = {"infected.html": INFECTED, "gambling.html": GAMBLING, "page.html": PAGE,
             "clean.html": CLEAN, "secret.html": SECRET}
    for name, body in files.items():
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(body)
        os.utime(path, (MODIFIED, MODIFIED))
    port = free_port()
    with running_nginx(workdir, port, """
        listen 127.0.0.1:%(port)d;
        root %(root)s;
""" % {"port": port, "root": root}, http_extra="""
    types { text/html html; }
    log_format access '$request_uri range="$http_range" if-range="$http_if_range" $status';
""") as access:
        yield {"port": port, "access": access, "files": files}


def fetch(url, headers=(), proxy=None):
    """(status, header lines as a dict of lower-case names, body)."""
    command = ["curl", "-sS", "--max-time", "15", "-o", "-", "-D", "/dev/stderr"]
    if proxy is not None:
        command += ["-x", "http://127.0.0.1:%d" % proxy.port]
    for header in headers:
        command += ["-H", header]
    result = subprocess.run(command + [url], capture_output=True, timeout=20)
    assert result.returncode == 0, result.stderr
    head = result.stderr.decode("latin-1")
    status = int(re.findall(r"^HTTP/1\.[01] (\d+)", head, re.M)[-1])
    fields = {}
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if value:
            fields[name.strip().lower()] = value.strip()
    return status, fields, result.stdout


def origin_lines(nginx, path):
    """What nginx logged for the path: 'range="..." if-range="..." status'."""
    return [line.split(" ", 1)[1] for line in read_text(nginx["access"]).splitlines()
            if line.startswith(path + " ")]


def warnings(proxy, text):
    return [line.split("warning: ", 1)[1] for line in proxy.log().splitlines()
            if text in line]


# ---------------------------------------------------------------------------
# The halves of a flagged object: each alone passes a check, together they
# hold what it refuses. Both are refused; the origin was asked for the whole.

@pytest.mark.parametrize("check,path,flagged", [
    ("clamav", "/infected.html", [MARKER]),
    ("keyword", "/gambling.html", [b"casino", b"poker"]),
])
def test_halves_of_a_flagged_object_get_nothing_of_it(proxy_factory, nginx, request, check,
                                                      path, flagged):
    proxy = proxy_factory(extra_sections=check_sections(check, request), maxdownload="4M")
    url = "http://127.0.0.1:%d%s" % (nginx["port"], path)
    whole = nginx["files"][path[1:]]
    # Asked directly, the origin gives the halves, neither holding all of
    # what the check looks for.
    for value, piece in (("bytes=0-28", whole[:29]), ("bytes=29-", whole[29:])):
        status, _, body = fetch(url, ["Range: " + value])
        assert (status, body) == (206, piece)
        assert not all(part in body for part in flagged)
    for value in ("bytes=0-28", "bytes=29-"):
        status, _, body = fetch(url, ["Range: " + value], proxy=proxy)
        assert status == 403, body
        assert whole[:29] not in body and whole[29:] not in body
    assert origin_lines(nginx, path)[2:] == ['range="-" if-range="-" 200'] * 2
    if check == "clamav":
        assert proxy.log().count("antivirus: ClamAV: detected %s virus" % VIRUS) == 2


# ---------------------------------------------------------------------------
# A clean object's ranges. Through a check, each is cut from the examined
# whole (nginx gets no Range); without one, nginx answers Range itself and
# its answer passes unchanged.

SIZE = len(PAGE)

# name -> (extra request lines, status, Content-Range, the bytes received)
ANSWERS = {
    "first half": (["Range: bytes=0-28"], 206, "bytes 0-28/%d" % SIZE, PAGE[:29]),
    "second half": (["Range: bytes=29-"], 206, "bytes 29-%d/%d" % (SIZE - 1, SIZE), PAGE[29:]),
    "suffix": (["Range: bytes=-10"], 206, "bytes %d-%d/%d" % (SIZE - 10, SIZE - 1, SIZE),
               PAGE[-10:]),
    "one byte": (["Range: bytes=5-5"], 206, "bytes 5-5/%d" % SIZE, PAGE[5:6]),
    "last-pos past the end": (["Range: bytes=100-99999"], 206,
                              "bytes 100-%d/%d" % (SIZE - 1, SIZE), PAGE[100:]),
    "past the end": (["Range: bytes=%d-" % SIZE], 416, "bytes */%d" % SIZE, b""),
    "two ranges": (["Range: bytes=0-1,5-6"], 200, None, PAGE),
    "malformed": (["Range: bytes=5-2"], 200, None, PAGE),
    "another unit": (["Range: items=0-5"], 200, None, PAGE),
    "If-Range of its ETag": (["Range: bytes=0-28", "If-Range: {etag}"], 206,
                             "bytes 0-28/%d" % SIZE, PAGE[:29]),
    "If-Range of its date": (["Range: bytes=0-28", "If-Range: " + MODIFIED_TEXT], 206,
                             "bytes 0-28/%d" % SIZE, PAGE[:29]),
    "If-Range of another ETag": (["Range: bytes=0-28", 'If-Range: "other"'], 200, None, PAGE),
    "If-Range of another date": (["Range: bytes=0-28",
                                  "If-Range: Wed, 02 Sep 2020 10:00:00 GMT"], 200, None, PAGE),
}


@pytest.mark.parametrize("case", list(ANSWERS))
@pytest.mark.parametrize("check", CHECKS)
def test_clean_object_ranges_are_byte_exact(proxy_factory, nginx, request, check, case):
    proxy = proxy_factory(extra_sections=check_sections(check, request), maxdownload="4M")
    url = "http://127.0.0.1:%d/page.html" % nginx["port"]
    _, direct_fields, _ = fetch(url)
    lines, status, content_range, received = ANSWERS[case]
    lines = [line.format(etag=direct_fields["etag"]) for line in lines]
    direct_type = ""
    if check == "none":
        # What nginx answers itself, passed through; nginx saw the client's lines.
        status, fields_direct, received = fetch(url, lines)
        content_range = fields_direct.get("content-range")
        direct_type = fields_direct.get("content-type", "")
    got_status, fields, body = fetch(url, lines, proxy=proxy)
    if direct_type.startswith("multipart/byteranges"):
        # nginx numbers its part boundaries: the same parts, another boundary.
        assert got_status == status and len(body) == len(received)
        assert fields["content-type"].startswith("multipart/byteranges")
    else:
        assert (got_status, body) == (status, received)
    assert fields.get("content-range") == content_range
    if got_status != 416:
        assert fields["content-length"] == str(len(body))
    sent = origin_lines(nginx, "/page.html")[-1]
    if check == "none":
        def value(name):
            # nginx writes a quote of a logged value as \x22.
            return next((line.split(": ", 1)[1].replace('"', "\\x22") for line in lines
                         if line.startswith(name + ": ")), "-")
        assert sent.startswith('range="%s" if-range="%s" ' % (value("Range"), value("If-Range")))
    else:
        assert sent == 'range="-" if-range="-" 200'


# ---------------------------------------------------------------------------
# A body rewrite: the range is cut from the body as it goes out, rewritten.

@pytest.mark.parametrize("value,first,last", [("bytes=0-25", 0, 25), ("bytes=-12", None, None),
                                              ("bytes=20-", 20, None)])
def test_range_of_a_rewritten_page_is_cut_from_the_rewritten_whole(proxy_factory, nginx, value,
                                                                    first, last):
    proxy = proxy_factory(extra_sections=REWRITE_RULES, maxdownload="4M")
    rewritten = SECRET.replace(b"secret", b"[removed]")
    piece = rewritten[-12:] if first is None else rewritten[first:None if last is None else last + 1]
    start = len(rewritten) - len(piece) if first is None else first
    status, fields, body = fetch("http://127.0.0.1:%d/secret.html" % nginx["port"],
                                 ["Range: " + value], proxy=proxy)
    assert (status, body) == (206, piece)
    assert fields["content-range"] == "bytes %d-%d/%d" % (start, start + len(piece) - 1,
                                                          len(rewritten))
    # nginx writes its record once its answer is out.
    assert wait_for(lambda: origin_lines(nginx, "/secret.html")), read_text(nginx["access"])
    assert origin_lines(nginx, "/secret.html") == ['range="-" if-range="-" 200']


# ---------------------------------------------------------------------------
# A 206 the origin sends of its own accord (the proxy sent no Range) cannot
# be examined whole: where a check wants the body it is refused, one line per
# check. Without a check, a 206 passes as it came, to a Range that was sent
# on or to none.

def always_partial(request, client):
    piece = INFECTED[:29]
    client.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\n"
                   b"Content-Range: bytes 0-28/%d\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(INFECTED), len(piece), piece))


@pytest.mark.parametrize("asked", [True, False], ids=["client-range", "no-range"])
@pytest.mark.parametrize("check", ["none", "clamav", "keyword"])
def test_partial_answer_the_proxy_did_not_ask_for(proxy_factory, origin_factory,  # noqa: F811
                                                   request, check, asked):
    proxy = proxy_factory(extra_sections=check_sections(check, request), maxdownload="4M")
    origin = origin_factory(always_partial)
    url = "http://127.0.0.1:%d/piece.html" % origin.port
    status, fields, body = fetch(url, ["Range: bytes=0-28"] if asked else [], proxy=proxy)
    assert wait_for(lambda: len(origin.requests) == 1, 5)
    forwarded = b"\r\nrange:" in origin.requests[0].lower()
    refused = warnings(proxy, "partial body refused")
    if check == "none":
        assert (status, body, fields["content-range"]) == \
            (206, INFECTED[:29], "bytes 0-28/%d" % len(INFECTED))
        assert forwarded == asked and refused == []
    else:
        assert status == 502 and INFECTED[:29] not in body
        assert not forwarded
        name = "ClamAV" if check == "clamav" else "keyword filter"
        assert refused == ["%s: partial body refused (unasked 206): %s" % (name, url)]


# ---------------------------------------------------------------------------
# A whole object over the download buffer is not examined, Range or not: it
# goes whole, as every such body, and each check says so once.

def test_object_over_the_download_buffer_goes_whole_and_logged(proxy_factory,  # noqa: F811
                                                                origin_factory, clamd):
    big = b"<html><body>" + b"x" * 5000 + MARKER + b"</body></html>\n"

    def serve(request, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(big), big))

    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path), maxdownload="2K")
    origin = origin_factory(serve)
    url = "http://127.0.0.1:%d/big.html" % origin.port
    status, fields, body = fetch(url, ["Range: bytes=0-28"], proxy=proxy)
    assert (status, body) == (200, big) and "content-range" not in fields
    assert b"\r\nrange:" not in origin.requests[0].lower()
    assert warnings(proxy, "passed unexamined") == [
        "ClamAV: body passed unexamined (too large): %s" % url]


# ---------------------------------------------------------------------------
# A body in a coding the origin was not asked for is examined decoded, and
# the range is cut from the body as it goes out (decoded): an If-Range naming
# the origin's coded bytes gets the whole decoded body.

@pytest.mark.parametrize("body,lines,status,received", [
    (CLEAN, ["Range: bytes=0-9"], 206, CLEAN[:10]),
    (CLEAN, ["Range: bytes=-9"], 206, CLEAN[-9:]),
    (CLEAN, ["Range: bytes=0-9", 'If-Range: "gz1"'], 200, CLEAN),
    (INFECTED, ["Range: bytes=0-28"], 403, None),
    (INFECTED, ["Range: bytes=29-"], 403, None),
], ids=["clean-first", "clean-suffix", "clean-if-range", "infected-first", "infected-second"])
def test_coded_body_is_examined_decoded_and_cut_as_sent(proxy_factory, origin_factory,  # noqa: F811
                                                        clamd, body, lines, status, received):
    coded = gzip.compress(body)

    def serve(request, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                       b"ETag: \"gz1\"\r\nContent-Length: %d\r\n\r\n%s" % (len(coded), coded))

    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path), maxdownload="4M")
    origin = origin_factory(serve)
    got_status, fields, got = fetch("http://127.0.0.1:%d/coded.html" % origin.port, lines,
                                    proxy=proxy)
    assert got_status == status
    if received is None:
        assert MARKER not in got
    else:
        assert got == received and "content-encoding" not in fields


# ---------------------------------------------------------------------------
# The cache: a Range request is never answered from it, and the whole object
# fetched for one is stored like any other, whole - a later plain GET gets
# all of it from the cache, a later Range request goes to the origin again.

def test_whole_object_fetched_for_a_range_is_stored_whole(proxy_factory, origin_factory,  # noqa: F811
                                                          clamd):
    def serve(request, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: max-age=600\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(PAGE), PAGE))

    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path) + cache_section(),
                          maxdownload="4M")
    origin = origin_factory(serve)
    url = "http://127.0.0.1:%d/stored.html" % origin.port
    assert fetch(url, ["Range: bytes=0-28"], proxy=proxy)[::2] == (206, PAGE[:29])
    assert wait_for(lambda: cache_codes(proxy, 1) == ["TCP_MISS"], 5)
    status, fields, body = fetch(url, proxy=proxy)
    assert (status, body) == (200, PAGE) and fields["x-cache"].startswith("HIT")
    assert fetch(url, ["Range: bytes=29-"], proxy=proxy)[::2] == (206, PAGE[29:])
    assert wait_for(lambda: len(origin.requests) == 2, 5)
    assert all(b"\r\nrange:" not in sent.lower() for sent in origin.requests)


# ---------------------------------------------------------------------------
# FTP: the client never sends REST, so a Range over FTP gets the whole file,
# examined whole.

@pytest.mark.parametrize("name,body,status", [("infected.html", INFECTED, 403),
                                              ("clean.html", CLEAN, 200)])
def test_ftp_file_with_range_is_fetched_and_examined_whole(proxy_factory, clamd,  # noqa: F811
                                                           pyftpd, name, body, status):
    with open(os.path.join(pyftpd["root"], name), "wb") as f:
        f.write(body)
    proxy = proxy_factory(extra_sections=clamav_section(clamd.socket_path) + ftp_section(),
                          maxdownload="4M")
    result = ftp_curl(proxy, pyftpd["base"] + "/" + name, extra=["-H", "Range: bytes=29-"])
    assert result.returncode == 0, result.stderr
    assert re.findall(rb"^HTTP/1\.[01] (\d+)", result.stderr, re.M) == [str(status).encode()]
    if status == 200:
        assert result.stdout == body
    else:
        assert MARKER not in result.stdout
        assert b"ClamAV found the virus <b>%s</b>" % VIRUS.encode() in result.stdout
    assert "REST" not in read_text(pyftpd["log"])
