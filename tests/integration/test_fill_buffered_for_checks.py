"""A copy filled by a client whose answer is first read into the download
buffer (here: to be coded for it), while other clients follow the copy:
read whole, or going on as a stream once the body outgrew the buffer.
Whatever the filler does while the buffered body goes out to it (leaves,
stops reading, reads slowly), the fill goes on at the origin's pace and
every follower gets the whole body, at once."""
import gzip
import threading

import pytest

from test_cache_fillers import (FILL_IO_TIMEOUT, a_later_client, filling, following, roomy,
                                short_followers)
from test_cache_followers import STORES, SlowOrigin, body_of, sha
from test_request_road import origin_factory  # noqa: F401

# The download buffer: the filler falls behind, leaves or stops while the
# buffered first part of this size is still going out to it.
DOWNLOAD_BUFFER = "8M"
BUFFERED = 8 * 1024 * 1024
# What the filler takes of that part before it does so.
FILLER_TAKES = 128 * 1024
# Bytes a second of a slow filler: far below the origin's pace.
SLOW_RATE = 64 * 1024


# (case, framing, body size, whether the origin holds the second half of
# the body until the followers are there): a body larger than the download
# buffer (it must go on as a stream past it, the buffered part being more
# than the system's buffers take), and one that fits it (read whole, then
# sent to the filler at its pace).
BODIES = [("past the buffer", "chunked", 20 * 1024 * 1024, True),
          ("within the buffer", "length", 7 * 1024 * 1024, False)]


def decoded(head, body, whole):
    """The body as the answer's coding delivers it, and whether it ended
    whole."""
    if b"content-encoding: gzip" in head.lower():
        try:
            return gzip.decompress(body), whole
        except (OSError, EOFError):
            return body, False
    return body, whole


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("filler", ["leaves", "stops", "reads slowly"])
@pytest.mark.parametrize("case,framing,size,held", BODIES, ids=[b[0] for b in BODIES])
def test_followers_of_a_fill_buffered_for_its_client_get_the_whole_body(
        proxy_factory, origin_factory, workdir, case, framing, size, held, store,
        filler):  # noqa: F811
    slow = SlowOrigin(origin_factory, size=size, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir)),
                          maxdownload=DOWNLOAD_BUFFER, timeout=FILL_IO_TIMEOUT,
                          compressout="true", compressmime="application/octet-stream")
    path = "/%s/%s-%s" % (framing, case.replace(" ", "-"), filler.replace(" ", "-"))
    url = slow.url(path)
    expected = body_of(path, size)
    if not held:
        # The filler gets nothing before the whole body was read.
        slow.release(path)

    # It accepts gzip, so the proxy buffers its answer to code it. Until `go`
    # is set it takes nothing after its first bytes, unless it reads slowly.
    go = threading.Event()
    slowly = filler == "reads slowly"
    first = filling(proxy, url, headers=b"Accept-Encoding: gzip\r\n", receive_buffer=65536,
                    rate=SLOW_RATE if slowly else None, behaviour=None if slowly else filler,
                    go=go, held_until=None if slowly else go, reads_on=FILLER_TAKES)
    followers = following(proxy, url)
    go.set()
    slow.release(path)

    problems = short_followers(followers, expected)
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    if slowly:
        # At the origin's pace: the filler had taken little of the buffered
        # part (the system's buffers hold a few megabytes of it) when the
        # followers were done.
        assert first.received < BUFFERED // 4, (first.received, BUFFERED)
        first.unpaced.set()
    if filler == "stops":
        first.let_go.set()
    head, data, whole, ended = first.result()
    if slowly:
        # It got its answer whole too.
        body, whole = decoded(head, data, whole)
        assert sha(body) == sha(expected) and whole, (len(body), whole, ended)

    # The copy was kept whole: the origin was asked once.
    a_later_client(proxy, url, expected)
    assert slow.gets[path] == 1, slow.gets
