"""Response bodies in every content coding an origin may send, through the
real daemon and a real clamd (a one-line signature of its own): an infected
body never reaches the client, a clean one arrives whole, whatever the
coding - one the proxy decodes (every coding a browser decodes: gzip,
deflate, brotli, zstd, and stacks of them), one it cannot (an unknown name,
a body that is not in the coding named, a stream without its end or broken
off), and one that would decode beyond the download buffer - and whatever
the framing (a length, chunks, chunks split anywhere, the end of the
connection). Then the clean mark of a cached copy:
a client of another profile, or one that bypasses the scanners, never makes
the shared copy pass for the clients whose rule applies."""
import random
import re
import string
import zlib

import pytest

from codings import brotli, gzipped, raw_deflate, zstd
from conftest import HttpReader, ScriptedHTTPServer, config_text, read_text, wait_for
from test_cache import cache_codes, cache_section
from test_clamav import CLEAN, INFECTED, MARKER, VIRUS, clamav_section, clamd  # noqa: F401
from test_request_road import curl

DECODED_LIMIT = 1 << 20


# Text that compresses poorly, so that a stream broken off in the middle
# has whole deflate blocks before the break.
_letters = random.Random(7)
FILLER = "".join(_letters.choice(string.ascii_lowercase + " ") for _ in range(60000)).encode()


def cut_gzip(data):
    """A gzip stream broken off in the middle of its deflate data."""
    whole = gzipped(data + FILLER)
    return whole[:len(whole) // 2]


# Text for streams that yield only whole blocks (zstd's hold up to 128 KiB
# of text): it runs over several, none of which compresses to nothing.
LONG_FILLER = "".join(_letters.choice(string.ascii_lowercase + " ")
                      for _ in range(300000)).encode()


def cut(code):
    """A stream broken off three quarters in, after its first block."""
    def cut_stream(data):
        whole = code(data + LONG_FILLER)
        return whole[:len(whole) * 3 // 4]
    return cut_stream


# name -> (Content-Encoding sent, framing, how the body is coded, what a
# client that offered no coding receives: "decoded" or "as sent"). Framings:
# "length", "chunked" (chunks of 1000 bytes), "split" (chunks of odd sizes
# down to one byte, their size lines written in pieces), "close" (no length:
# the end of the connection ends the body).
CODINGS = {
    "plain": (None, "length", lambda b: b, "decoded"),
    "chunked": (None, "chunked", lambda b: b, "decoded"),
    "identity": ("identity", "length", lambda b: b, "decoded"),
    "x-unknown": ("x-unknown", "length", lambda b: b, "as sent"),
    "false br": ("br", "length", lambda b: b, "as sent"),
    "gzip": ("gzip", "length", gzipped, "decoded"),
    "zlib deflate": ("deflate", "length", zlib.compress, "decoded"),
    "raw deflate": ("deflate", "length", raw_deflate, "decoded"),
    "false gzip": ("gzip", "length", lambda b: b, "as sent"),
    "truncated gzip": ("gzip", "length", lambda b: gzipped(b)[:-8], "as sent"),
    "cut gzip": ("gzip", "length", cut_gzip, "as sent"),
    "gzip chunked": ("gzip", "chunked", gzipped, "decoded"),
    # Codings applied one after the other: undone in the reverse order, or
    # not at all when one of them is unknown (the text under the gzip is
    # still examined, as a browser that knew the coding would see it).
    "deflate then gzip": ("deflate, gzip", "length", lambda b: gzipped(zlib.compress(b)),
                          "decoded"),
    "gzip twice": ("gzip, gzip", "chunked", lambda b: gzipped(gzipped(b)), "decoded"),
    "unknown then gzip": ("x-unknown, gzip", "length", gzipped, "as sent"),
    # Brotli and zstd, which browsers decode though the proxy asked for
    # neither, alone and stacked with gzip, in every framing.
    "br": ("br", "length", brotli, "decoded"),
    "br chunked": ("br", "chunked", brotli, "decoded"),
    "br split": ("br", "split", brotli, "decoded"),
    "br close": ("br", "close", brotli, "decoded"),
    "zstd": ("zstd", "length", zstd, "decoded"),
    "zstd chunked": ("zstd", "chunked", zstd, "decoded"),
    "zstd split": ("zstd", "split", zstd, "decoded"),
    "zstd close": ("zstd", "close", zstd, "decoded"),
    "gzip then br": ("gzip, br", "length", lambda b: brotli(gzipped(b)), "decoded"),
    "gzip then br chunked": ("gzip, br", "chunked", lambda b: brotli(gzipped(b)), "decoded"),
    "gzip then br split": ("gzip, br", "split", lambda b: brotli(gzipped(b)), "decoded"),
    "br then gzip": ("br, gzip", "split", lambda b: gzipped(brotli(b)), "decoded"),
    "zstd then gzip": ("Zstd, GZIP", "close", lambda b: gzipped(zstd(b)), "decoded"),
    "br then zstd": ("br, zstd", "chunked", lambda b: zstd(brotli(b)), "decoded"),
    "false zstd": ("zstd", "length", lambda b: b, "as sent"),
    "cut br": ("br", "length", cut(brotli), "as sent"),
    "cut zstd": ("zstd", "chunked", cut(zstd), "as sent"),
    "cut br under gzip": ("br, gzip", "length", lambda b: gzipped(cut(brotli)(b)), "as sent"),
    "unknown then br": ("x-unknown, br", "length", brotli, "as sent"),
}

# Codings that do not decode whole, yet yield the text that carries the
# signature before they fail: blocked on that text, so no line says that
# the body passed.
BLOCKED_ON_LEADING_TEXT = ("truncated gzip", "cut gzip", "unknown then gzip", "cut br", "cut zstd",
                           "cut br under gzip", "unknown then br")

# A page that decodes far beyond the download buffer from a few kilobytes.
BIG_CLEAN = b"<html><body>" + b"<p>nothing to see here</p>\n" * 80000 + b"</body></html>\n"
BIG_INFECTED = BIG_CLEAN.replace(b"<body>", b"<body>" + MARKER, 1)
assert len(BIG_CLEAN) > 2 * DECODED_LIMIT
# The codings such pages come in.
BIG_CODINGS = ["gzip", "br chunked", "zstd", "zstd then gzip", "gzip then br"]


def answer_with(handler, body, coding, framing, cacheable=False, content_type="text/html"):
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    if coding is not None:
        handler.send_header("Content-Encoding", coding)
    if cacheable:
        handler.send_header("Cache-Control", "max-age=600")
    if framing == "chunked":
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for at in range(0, len(body), 1000):
            piece = body[at:at + 1000]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        handler.wfile.write(b"0\r\n\r\n")
    elif framing == "split":
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        at, sizes = 0, [1, 2, 3, 7, 200, 1, 4093, 17]
        while at < len(body):
            piece = body[at:at + sizes[0]]
            at += len(piece)
            sizes = sizes[1:] + sizes[:1]
            framed = b"%X;piece=%d\r\n%s\r\n" % (len(piece), at, piece)
            # Each frame goes in writes of its own, cut inside the size line
            # and inside the data.
            step = 5 if len(framed) < 40 else len(framed) // 3 + 1
            for start in range(0, len(framed), step):
                handler.wfile.write(framed[start:start + step])
                handler.wfile.flush()
        handler.wfile.write(b"0\r\n\r\n")
    elif framing == "close":
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(body)
        handler.close_connection = True
    else:
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)


def sent_body(path):
    """What the origin sends for /<coding>/<infected|clean|big-...>."""
    _, coding_name, kind = path.split("?")[0].split("/", 2)
    coding, framing, code, _ = CODINGS[coding_name.replace("_", " ")]
    plain = {"infected": INFECTED, "clean": CLEAN, "big-infected": BIG_INFECTED,
             "big-clean": BIG_CLEAN}[kind.split("/")[0]]
    return coding, framing, code(plain), plain


@pytest.fixture(scope="module")
def origin():
    def answer(handler):
        coding, framing, body, _ = sent_body(handler.path)
        answer_with(handler, body, coding, framing, cacheable="/cacheable" in handler.path)

    # Coded ahead, so that no answer waits for a coding tool beyond the
    # proxy's time-out on a busy machine.
    for coding_name in CODINGS:
        big = ("big-infected", "big-clean") if coding_name in BIG_CODINGS else ()
        for kind in ("infected", "clean") + big:
            sent_body("/%s/%s" % (coding_name.replace(" ", "_"), kind))
    server = ScriptedHTTPServer(answer)
    yield server
    server.stop()


def fetch(proxy, url, *args):
    result = curl(proxy, url, *args)
    assert result.returncode == 0, result.stderr
    head = result.stderr.decode("latin-1")
    return head.split("\r\n")[0], head.lower(), result.stdout


def url_of(origin, coding_name, kind):
    return "http://127.0.0.1:%d/%s/%s" % (origin.port, coding_name.replace(" ", "_"), kind)


@pytest.fixture(scope="module")
def scanning_proxy(clamd, tmp_path_factory):  # noqa: F811
    from conftest import Daemon
    folder = str(tmp_path_factory.mktemp("coded"))
    path = folder + "/kestrivan.xml"
    with open(path, "w") as f:
        f.write(config_text(extra_sections=clamav_section(clamd.socket_path),
                            maxdownload="1M"))
    daemon = Daemon(folder, config=path)
    daemon.start()
    daemon.wait_listening()
    yield daemon
    daemon.stop()


@pytest.mark.parametrize("coding_name", list(CODINGS))
def test_infected_body_never_reaches_the_client_in_any_coding(scanning_proxy, origin,
                                                              coding_name):
    proxy = scanning_proxy
    url = url_of(origin, coding_name, "infected")
    status, _, body = fetch(proxy, url)
    assert status == "HTTP/1.1 403 Forbidden", (status, body[:200])
    assert MARKER not in body
    assert b"ClamAV found the virus <b>%s</b>" % VIRUS.encode() in body
    if CODINGS[coding_name][3] == "as sent" and coding_name not in BLOCKED_ON_LEADING_TEXT:
        # Nothing decodes: scanned as received, and the log says the text
        # was not seen decoded: once, naming the check, the reason and the
        # URL. (A gzip stream without its end is blocked on the text it
        # yields before the end.)
        line = "ClamAV: body passed unexamined (not decodable): %s" % url
        assert wait_for(lambda: line in proxy.log(), 30)
        assert proxy.log().count(line) == 1


@pytest.mark.parametrize("coding_name", list(CODINGS))
def test_clean_body_arrives_whole_in_any_coding(scanning_proxy, origin, coding_name):
    proxy = scanning_proxy
    coding, _, code, receives = CODINGS[coding_name]
    status, head, body = fetch(proxy, url_of(origin, coding_name, "clean"))
    assert status == "HTTP/1.1 200 OK"
    if receives == "decoded":
        assert body == CLEAN
        assert "content-encoding:" not in head
    else:
        assert body == code(CLEAN)
        assert "content-encoding: %s" % coding in head
        url = url_of(origin, coding_name, "clean")
        line = "ClamAV: body passed unexamined (not decodable): %s" % url
        assert wait_for(lambda: line in proxy.log(), 30)


@pytest.mark.parametrize("coding_name", BIG_CODINGS)
@pytest.mark.parametrize("kind, status", [("big-clean", "HTTP/1.1 200 OK"),
                                          ("big-infected", "HTTP/1.1 403 Forbidden")])
def test_body_that_decodes_beyond_the_buffer_is_scanned_as_sent(scanning_proxy, origin, kind,
                                                                status, coding_name):
    proxy = scanning_proxy
    url = url_of(origin, coding_name, kind)
    coding, _, code, _ = CODINGS[coding_name]
    sent = code(BIG_INFECTED if kind == "big-infected" else BIG_CLEAN)
    assert len(sent) < DECODED_LIMIT
    got_status, head, body = fetch(proxy, url)
    assert got_status == status
    if kind == "big-clean":
        # As the origin sent it, as a direct fetch gets it; no 502.
        assert body == sent
        assert "content-encoding: %s" % coding.lower() in head
        line = "ClamAV: body passed unexamined (too large): %s" % url
        assert wait_for(lambda: line in proxy.log(), 30)
        assert proxy.log().count(line) == 1
    else:
        # Blocked on the text that fits the buffer, or on the bytes as sent.
        assert MARKER not in body and sent not in body


# ---- The clean mark of a shared cached copy ------------------------------------

def two_profiles_config(clamd_socket):
    """127.0.0.1: profile "scanned", the only one the ClamAV rule names;
    127.0.0.2: profile "other"; 127.0.0.3: profile "scanned", but its access
    rule bypasses the antivirus scanners."""
    base = config_text(addresses="127.0.0.1", profiles="scanned",
                       extra_sections=cache_section() + clamav_section(clamd_socket)
                       .replace("<profiles></profiles>", "<profiles>scanned</profiles>"),
                       maxdownload="4M")
    rule = re.search(r"    <allow>.*?</allow>\n", base, re.S).group(0)
    other = rule.replace("127.0.0.1", "127.0.0.2").replace(">scanned<", ">other<")
    bypassing = rule.replace("127.0.0.1", "127.0.0.3").replace(
        "<bypass></bypass>", "<bypass>antivirus</bypass>")
    return base.replace(rule, rule + other + bypassing)


def fetch_as(proxy, origin, who, path):
    """(status line, body) of a GET by `who`: "scanned" (127.0.0.1), "other
    profile" (127.0.0.2), "bypass command" (127.0.0.1 with the URL command
    bypassing the antivirus scanners) or "bypassing rule" (127.0.0.3)."""
    if who == "bypass command":
        # curl takes no brackets in a host name.
        with proxy.connect() as client:
            client.sendall(b"GET http://xx--bypass[a].127.0.0.1:%d%s HTTP/1.1\r\n"
                           b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n"
                           % (origin.port, path.encode()))
            status, _, body = HttpReader(client).response()
        return status.strip(), body
    source = {"scanned": "127.0.0.1", "other profile": "127.0.0.2",
              "bypassing rule": "127.0.0.3"}[who]
    status, _, body = fetch(proxy, "http://127.0.0.1:%d%s" % (origin.port, path),
                            "--interface", source)
    return status, body


@pytest.fixture
def profiles_proxy(workdir, clamd):  # noqa: F811
    from conftest import Daemon
    path = workdir + "/kestrivan.xml"
    with open(path, "w") as f:
        f.write(two_profiles_config(clamd.socket_path))
    daemon = Daemon(workdir, config=path)
    daemon.start()
    daemon.wait_listening()
    yield daemon
    daemon.stop()


@pytest.mark.parametrize("coding_name", ["plain", "gzip", "br", "zstd then gzip"])
@pytest.mark.parametrize("first", ["other profile", "bypass command", "bypassing rule"])
@pytest.mark.parametrize("order", ["unscanned client first", "scanned client first"])
def test_a_pass_for_one_client_never_lets_a_cached_infection_through(
        profiles_proxy, origin, clamd, coding_name, first, order):  # noqa: F811
    proxy = profiles_proxy
    path = "/%s/infected/cacheable-%s-%s" % (coding_name.replace(" ", "_"),
                                             first.replace(" ", "-"), order.split()[0])
    sequence = [first, "scanned"] if order == "unscanned client first" else ["scanned", first]
    sequence.append("scanned")
    for who in sequence:
        status, body = fetch_as(proxy, origin, who, path)
        if who == "scanned":
            assert status == "HTTP/1.1 403 Forbidden", (who, sequence, status)
            assert MARKER not in body
        else:
            # No rule applies to this client: it gets the page as a direct
            # fetch would.
            assert status.startswith("HTTP/1.1 200"), (who, status)
    if order == "unscanned client first" and first != "bypass command":
        # The scanned clients were served the shared copy, and scanned it.
        assert cache_codes(proxy, 3)[0] == "TCP_MISS"
        assert [r[0] for r in origin.requests].count(path) == 1, origin.requests


def test_a_copy_every_scanner_passed_is_trusted_by_every_client(profiles_proxy, origin, clamd):  # noqa: F811
    proxy = profiles_proxy
    path = "/plain/clean/cacheable-trusted"
    before = clamd.scans()
    for who in ("scanned", "scanned", "other profile"):
        status, body = fetch_as(proxy, origin, who, path)
        assert status == "HTTP/1.1 200 OK" and body == CLEAN
    assert cache_codes(proxy, 3) == ["TCP_MISS", "TCP_HIT", "TCP_HIT"]
    assert wait_for(lambda: clamd.scans() == before + 1, 30), read_text(clamd.log)


# ---- One line per check and body -----------------------------------------------

@pytest.mark.parametrize("coding_name, kind, reason", [
    ("false gzip", "clean", "not decodable"),
    ("cut gzip", "clean", "not decodable"),
    ("gzip", "big-clean", "too large"),
    ("false zstd", "clean", "not decodable"),
    ("cut br under gzip", "clean", "not decodable"),
    ("gzip then br", "big-clean", "too large"),
])
def test_each_check_says_once_that_a_body_passed_unexamined(proxy_factory, origin, workdir,
                                                            coding_name, kind, reason):
    """A body that does not decode whole is examined twice (the text it
    yields, then the bytes as sent), and a stopped clamd fails both times:
    still one line per check, ClamAV's naming the scanner that was down."""
    from test_clamav import stale_socket
    from test_url_command_pages import keywords
    proxy = proxy_factory(extra_sections=clamav_section(stale_socket(workdir))
                          + keywords(10, ("never", "", "casino", 6)), maxdownload="1M")
    url = url_of(origin, coding_name, kind)
    status, _, _ = fetch(proxy, url)
    assert status == "HTTP/1.1 200 OK"
    lines = [line.split("warning: ", 1)[1] for line in proxy.log().splitlines()
             if "body passed unexamined" in line]
    assert sorted(lines) == [
        "ClamAV: body passed unexamined (scanner down): %s" % url,
        "keyword filter: body passed unexamined (%s): %s" % (reason, url)], lines
