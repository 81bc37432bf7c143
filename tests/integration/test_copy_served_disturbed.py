"""A slow client served from the copy it fills, while others follow it,
and the copy is disturbed meanwhile: withdrawn by an unsafe method, replaced
by a reload, or grown past what the cache keeps. The slow client still gets
its whole answer, in one well-framed body, whatever became of the copy; the
followers get the whole body or a visibly cut one, never a short body that
looks whole; later clients get the object whole."""
import re
import subprocess
import threading

import pytest

from conftest import WAIT_BOUND, wait_for
from test_cache import cache_section
from test_cache_fillers import (FILL_IO_TIMEOUT, LARGE_FILL_SIZE, SERVED_FROM_THE_COPY,
                                a_later_client, filling, following, log_lines_saying, roomy)
from test_cache_followers import SlowOrigin, body_of, sha
from test_request_road import origin_factory  # noqa: F401

# A slow reader's steady pace: the whole body takes it some 16 s, much longer
# than the origin takes to send it.
SLOW_RATE = 1024 * 1024

# (case, curl options of the disturbing request, or None, the largest object
# the cache keeps, framings): only a body without a length can grow past the
# largest object once its copy is being filled. The origin holds the second
# half of the body until the slow client is served from the copy, and the
# first half is as large as the largest object: the copy grows past it only
# after the client came to be served from it.
DISTURBANCES = [
    ("DELETE", ["-X", "DELETE"], "32M", ["chunked", "length"]),
    ("POST", ["--data-binary", "change"], "32M", ["chunked", "length"]),
    ("reload", ["-H", "Cache-Control: no-cache"], "32M", ["chunked", "length"]),
    ("grows past the largest object", None, "8M", ["chunked"]),
]
CASES = [(name, framing, options, max_size) for name, options, max_size, framings in DISTURBANCES
         for framing in framings]


def curl(proxy, url, options):
    return subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT_BOUND * 2)), "-o",
                           "/dev/null", "-w", "%{http_code}", "-x",
                           "http://127.0.0.1:%d" % proxy.port] + options + [url],
                          capture_output=True, text=True, timeout=WAIT_BOUND * 3)


@pytest.mark.parametrize("name,framing,options,max_size", CASES,
                         ids=["%s-%s" % (c[0], c[1]) for c in CASES])
def test_a_slow_client_served_from_a_disturbed_copy_gets_its_whole_answer(
        proxy_factory, origin_factory, name, framing, options, max_size):  # noqa: F811
    slow = SlowOrigin(origin_factory, size=LARGE_FILL_SIZE, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(cache_section(), max_size=max_size),
                          maxdownload="8M", timeout=FILL_IO_TIMEOUT)
    path = "/%s/disturbed-%s" % (framing, name.replace(" ", "-"))
    url = slow.url(path)
    expected = body_of(path, LARGE_FILL_SIZE)

    # The client takes nothing more until it is served from the copy: on a
    # loaded host the origin's first half can come slower than the client's
    # pace, and a client that keeps up is never behind.
    behind = threading.Event()
    first = filling(proxy, url, rate=SLOW_RATE, receive_buffer=65536, held_until=behind)
    followers = following(proxy, url)
    assert wait_for(lambda: "served from the copy" in proxy.log()), proxy.log()[-3000:]
    log_lines_saying(proxy, "served from the copy", SERVED_FROM_THE_COPY % re.escape(url))
    behind.set()
    slow.release(path)
    if options is not None:
        done = []
        disturbing = threading.Thread(target=lambda: done.append(curl(proxy, url, options)))
        disturbing.start()
        disturbing.join(WAIT_BOUND * 3)
        assert done and done[0].stdout == "200", done

    head, data, whole, ended = first.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole, ended, proxy.log()[-3000:])
    for number, follower in enumerate(followers):
        head, data, whole, ended = follower.result()
        assert data == expected[:len(data)], "follower %d: other bytes" % number
        assert whole == (len(data) == len(expected)), (number, len(data), whole, ended)
        if options is not None:
            # Withdrawn or replaced for later lookups only: the fill went on
            # for those who followed it.
            assert whole, (number, len(data), ended, proxy.log()[-3000:])

    a_later_client(proxy, url, expected)
