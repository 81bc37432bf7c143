"""Interim (1xx) answers through the real daemon: an origin's 102 Processing
and 103 Early Hints (with its Link lines) reach an HTTP/1.1 client before
the final answer, as they came with the proxy's Via entry added, and an
HTTP/1.0 client gets the final answer alone; 100 Continue is the proxy's own
business (it answered the client's expectation itself); none is stored with a cached copy; an origin that sends interim
answers without end is given up."""
import re
import time

import pytest

from conftest import wait_for
from test_cache import cache_codes, caching_proxy  # noqa: F401 (pytest fixture)
from test_request_road import get, origin_factory, raw_exchange  # noqa: F401 (pytest fixture)

BODY = b"final answer\n"
FINAL = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=600\r\n\r\n%s" % (
    len(BODY), BODY)

HINTS = (b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
         b"Link: </script.js>; rel=preload; as=script\r\n\r\n")
PROCESSING = b"HTTP/1.1 102 Processing\r\n\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"

# name -> (what the origin sends before its final answer, what an HTTP/1.1
# client receives before it)
KINDS = {
    "103": (HINTS, HINTS),
    "102": (PROCESSING, PROCESSING),
    "102-103": (PROCESSING + HINTS, PROCESSING + HINTS),
    "100": (CONTINUE, b""),
    "100-103-102": (CONTINUE + HINTS + PROCESSING, HINTS + PROCESSING),
    # An interim answer in pieces, its status line in another spelling.
    "103-lower": (b"http/1.1 103 hints\r\nlink: </a.css>; rel=preload\r\n\r\n",
                  b"HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\n"),
}
VERSIONS = [b"HTTP/1.1", b"HTTP/1.0"]


def without_own_via(proxy, answer):
    """The answer without the proxy's Via entry each interim answer gets
    (the final answer's is a header field like others), and how many there
    were."""
    return re.subn(rb"Via: 1\.1 127\.0\.0\.1:%d \(Kestrivan [^()\r\n]+\)\r\n(?=\r\n)"
                   % proxy.port, b"", answer)


@pytest.mark.parametrize("version", VERSIONS, ids=["1.1", "1.0"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_interim_answers_by_kind_and_client_version(proxy_factory, origin_factory, kind,
                                                    version):
    sent, expected = KINDS[kind]

    def script(request, client):
        client.sendall(sent)
        client.sendall(FINAL)

    origin = origin_factory(script)
    proxy = proxy_factory()
    answer = raw_exchange(proxy, get(origin.port, "/page", version=version))
    interim, final = answer.split(b"HTTP/1.1 200 OK\r\n", 1)
    interim, entries = without_own_via(proxy, interim)
    assert interim == (expected if version == b"HTTP/1.1" else b""), answer
    assert entries == interim.count(b"HTTP/1.1 1")
    assert final.endswith(b"\r\n\r\n" + BODY)
    assert b"Link:" not in final and b"link:" not in final


def test_interim_answers_are_never_stored(caching_proxy, origin_factory):
    def script(request, client):
        client.sendall(HINTS + FINAL)

    origin = origin_factory(script)
    proxy = caching_proxy()
    first, _ = without_own_via(proxy, raw_exchange(proxy, get(origin.port, "/hinted")))
    second = raw_exchange(proxy, get(origin.port, "/hinted"))
    assert first.startswith(HINTS) and first.endswith(BODY)
    assert second.startswith(b"HTTP/1.1 200 OK\r\n") and second.endswith(BODY), second
    assert b"103" not in second.split(b"\r\n")[0] and b"Link:" not in second
    assert cache_codes(proxy, 2) == ["TCP_MISS", "TCP_HIT"]
    assert len(origin.requests) == 1


def pour(client, text):
    """Sends `text` again and again, without pause, until the proxy closes
    the connection (True) or far past any time-out."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            client.sendall(text * 64)
        except OSError:
            return True
    return False


# How many interim answers the origin sends before its final answer; None:
# it pours them out without end and never sends one.
@pytest.mark.parametrize("count,status", [(32, b"200"), (33, b"502"), (None, b"502")],
                         ids=["32", "33", "without end"])
def test_interim_answers_are_bounded(proxy_factory, origin_factory, count, status):
    let_go = []

    def script(request, client):
        if count is None:
            let_go.append(pour(client, PROCESSING))
            return "close"
        client.sendall(PROCESSING * count + FINAL)

    origin = origin_factory(script)
    proxy = proxy_factory(timeout=30)
    started = time.monotonic()
    answer, _ = without_own_via(proxy, raw_exchange(proxy, get(origin.port, "/slow"),
                                                    timeout=60))
    # Given up at once, not at the time-out.
    assert time.monotonic() - started < 10
    assert answer.count(PROCESSING) == min(count or 32, 32)
    assert answer[len(PROCESSING) * min(count or 32, 32):].startswith(b"HTTP/1.1 " + status), \
        answer
    if status == b"502":
        assert BODY not in answer
        assert "more than 32 interim answers before the final one" in proxy.log()
    if count is None:
        assert wait_for(lambda: let_go == [True])
