"""An origin that fails in the middle of a body whose copy is no longer
kept: the filler and every follower get an answer that ends visibly cut (a
chunked body without its last chunk, a sized one short and closed), never
one that looks whole, and each follower a line naming it, the URL and how
much it got."""
import pytest

from conftest import wait_for
from test_cache_fillers import filling, following
from test_cache_followers import HELD_ORIGIN_TIMEOUT
from test_let_go_copies import CUT_LINE, FOLLOWERS, MIB, STORES, held_fill, let_go
from test_request_road import origin_factory  # noqa: F401 (fixture)


# (reason, framing): the origin cuts a chunked body (no last chunk) of a
# copy grown past the largest object, or of a withdrawn one, or closes
# before the Content-Length of a withdrawn copy.
FAILED_CASES = [("outgrows max_size", "chunked"), ("withdrawn by DELETE", "chunked"),
                ("withdrawn by DELETE", "length")]


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("reason,framing", FAILED_CASES, ids=["-".join(c) for c in FAILED_CASES])
def test_an_origin_that_fails_cuts_every_follower_visibly_and_says_so_for_each(
        proxy_factory, origin_factory, workdir, reason, framing, store):  # noqa: F811
    slow, proxy, path, url, expected = held_fill(
        (proxy_factory, origin_factory), workdir, ("failed", reason, framing, store), 4 * MIB,
        [MIB, 3 * MIB], "2M" if reason == "outgrows max_size" else "8M", maxdownload="1M",
        timeout=HELD_ORIGIN_TIMEOUT)

    first = filling(proxy, url)
    followers = following(proxy, url, FOLLOWERS)
    let_go(proxy, slow, path, reason)
    # All the origin sent before it fails reaches every client.
    assert wait_for(lambda: min(r.received for r in [first] + followers) >= 3 * MIB), \
        [r.received for r in [first] + followers]
    slow.release(path, cut=True)

    received = []
    for name, reader in [("filler", first)] + [("follower %d" % n, f)
                                               for n, f in enumerate(followers)]:
        head, data, whole, ended = reader.result()
        assert not whole and data == expected[:len(data)], (name, len(data), whole, ended)
        received.append(len(data))
    assert wait_for(lambda: len(CUT_LINE.findall(proxy.log())) >= FOLLOWERS), \
        proxy.log()[-3000:]
    lines = CUT_LINE.findall(proxy.log())
    for address, logged_url, count, why in lines:
        assert (address, logged_url, why) == ("127.0.0.1", url, "its origin failed"), lines
        assert int(count) <= 3 * MIB, lines
    # A line for each follower, saying as much as it was sent.
    counts = sorted(int(line[2]) for line in lines)[-FOLLOWERS:]
    assert all(got <= count for got, count in zip(sorted(received[1:]), counts)), \
        (received, lines)
