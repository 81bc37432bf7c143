"""Clients following a copy the cache is filling, that are themselves slow,
stop reading or leave: none of them holds up the client filling the copy
or the other followers, which end at the origin's pace; a slow follower
still gets the whole body, one that stops is let go once it took nothing
for as long as a client whose window is closed is given. Every store and
framing at once, as each waits that long."""
import threading

from conftest import side_by_side, stopped_reader_bound, wait_for
from test_cache_fillers import FILL_IO_TIMEOUT, LARGE_FILL_SIZE, RawReader, roomy
from test_cache_followers import STORES, SlowOrigin, body_of, sha
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401

# A slow reader's steady pace: at it the whole body would take some two
# minutes, far longer than the origin takes to send it however loaded the
# host, so that the others' ending while it still had much to take shows
# that they were not held to its pace (not how fast the host is). Once the
# others are done it reads on unpaced.
SLOW_RATE = 128 * 1024


def test_slow_stopping_and_leaving_followers_hold_up_nobody(
        folder_proxy_factory, origin_factory):  # noqa: F811
    cases = [(store, framing) for store in sorted(STORES) for framing in ["chunked", "length"]]
    failures = side_by_side(cases, lambda case: slow_stopping_and_leaving_followers(
        folder_proxy_factory, origin_factory, *case))
    assert not failures, "\n".join(failures)


def slow_stopping_and_leaving_followers(folder_proxy_factory, origin_factory, store,
                                        framing):  # noqa: F811
    proxy_factory, workdir = folder_proxy_factory("%s-%s" % (store, framing))
    slow = SlowOrigin(origin_factory, size=LARGE_FILL_SIZE, piece=65536, pause=0.01)
    proxy = proxy_factory(extra_sections=roomy(STORES[store](workdir)), maxdownload="8M",
                          timeout=FILL_IO_TIMEOUT)
    path = "/%s/slow-followers" % framing
    url = slow.url(path)
    expected = body_of(path, LARGE_FILL_SIZE)

    go = threading.Event()
    first = RawReader(proxy, url)
    assert wait_for(lambda: first.received > 0), "the filler got nothing"
    followers = {
        "fast": RawReader(proxy, url),
        "slow": RawReader(proxy, url, rate=SLOW_RATE, receive_buffer=65536),
        "stops": RawReader(proxy, url, behaviour="stops", go=go, receive_buffer=65536),
        "leaves": RawReader(proxy, url, behaviour="leaves", go=go, receive_buffer=65536),
    }
    assert wait_for(lambda: all(f.received > 0 for f in followers.values())), \
        "a follower got nothing"
    go.set()
    slow.release(path)

    problems = []
    for who, reader in [("filler", first), ("fast", followers["fast"])]:
        head, data, whole, ended = reader.result()
        if sha(data) != sha(expected) or not whole:
            problems.append("%s: %d of %d bytes, ended whole: %s (%s)"
                            % (who, len(data), len(expected), whole, ended))
    assert not problems, "\n".join(problems) + "\n" + proxy.log()[-3000:]
    # At the origin's pace: the slow follower had much of the body still to
    # take, and the one that stopped had not been let go yet.
    assert followers["slow"].received < LARGE_FILL_SIZE * 3 // 4, followers["slow"].received
    assert followers["stops"].ended == "stopped"
    assert followers["leaves"].result()[3] == "left"

    followers["slow"].unpaced.set()
    head, data, whole, ended = followers["slow"].result()
    assert sha(data) == sha(expected) and whole, (len(data), whole, ended)
    # The one that stopped is let go once it took nothing for as long as a
    # client whose window is closed is given:
    # its answer is recorded short, as the one that left is.
    stopped = followers["stops"]

    def short_hits():
        return [line for line in native_lines(proxy) if parse_native(line)["cache"] == "TCP_HIT"
                and int(parse_native(line)["size"]) < LARGE_FILL_SIZE]
    assert wait_for(lambda: len(short_hits()) == 2, stopped_reader_bound(FILL_IO_TIMEOUT)), \
        proxy.log()[-3000:]
    stopped.let_go.set()
    head, data, whole, ended = stopped.result()
    assert not whole and data == expected[:len(data)], (len(data), whole, ended)

    later = RawReader(proxy, url)
    head, data, whole, _ = later.result()
    assert sha(data) == sha(expected) and whole, (len(data), whole)
    assert (later.header("x-cache") or "").startswith("HIT"), head
    assert slow.gets[path] == 1, slow.gets
