"""A thousand clients following one download: a 32 MiB chunked answer, sent
by its origin at a steady 2.5 MB/s, whose copy is let go at the largest
object (8M) while its first client and a thousand followers read it, all at
full speed or a hundred of them at 100 KB/s. Every client gets the whole
body, the origin is asked once, each client's access record counts what it
received, and nobody's answer is cut. The clients are one process of their
own (follow_load) and the origin another, so what the test finds depends on
the daemon, not on how much processor the test gets."""
import re

import pytest

from conftest import SANITIZED, WAIT_BOUND, wait_for
from many_clients import (PacedOrigin, body, follow_load_factory,  # noqa: F401
                          not_whole, paced_origin_factory, record_problems,  # noqa: F401
                          records_by_client)
from test_cache import cache_section
from test_let_go_copies import CUT_LINE, MIB
from test_request_road import native_lines, parse_native

SIZE = 32 * MIB
RATE = 2500000
# What the origin sends at once, before the followers come: past it, it
# waits until every client has its first bytes, so that all of them follow
# the copy before it is let go at 8M.
HOLD = MIB
PACE = (SIZE - HOLD) / RATE
# A sanitized daemon serves several times slower: fewer followers keep the
# point (many at once on one copy) in a reasonable time.
FOLLOWERS = 100 if SANITIZED else 1000
SLOW_FOLLOWERS = FOLLOWERS // 10
SLOW_RATE = 100000
# The clients' start, however long the machine takes for it: the origin
# holds the body past HOLD meanwhile, so the proxy's I/O time-out is longer
# still (a fill whose origin sends nothing for the time-out is rightly cut).
READY_BOUND = WAIT_BOUND * 4
IO_TIMEOUT = int(READY_BOUND + WAIT_BOUND)
# How long after the origin sends on every client must be done: far beyond
# the origin's pace, so that only a daemon that holds them up for minutes
# reaches it, however busy the machine.
SLACK = 200

# (name, the followers' groups for follow_load)
CASES = [("all at full speed", ["%d" % FOLLOWERS]),
         ("a tenth at 100 KB/s", ["%d:rate=%d" % (SLOW_FOLLOWERS, SLOW_RATE),
                                  "%d" % (FOLLOWERS - SLOW_FOLLOWERS)])]


@pytest.mark.parametrize("name,followers", CASES, ids=[case[0] for case in CASES])
def test_a_thousand_followers_of_a_copy_let_go_get_it_whole_from_one_fetch(
        proxy_factory, paced_origin_factory, follow_load_factory, name,  # noqa: F811
        followers):
    origin = paced_origin_factory(RATE, HOLD)
    proxy = proxy_factory(extra_sections=cache_section(), timeout=IO_TIMEOUT)
    path = PacedOrigin.path("chunked", SIZE, "popular")
    url = origin.url(path)
    data = body("popular", SIZE)

    # The slow ones take their whole body at full speed once the others
    # are done: the test does not wait out their pace.
    load = follow_load_factory(proxy, url, data, ["1"] + followers, deadline=PACE + SLACK,
                               unpace=True)
    load.wait_ready(READY_BOUND)
    origin.release()
    clients = load.result()["clients"]

    problems = not_whole(clients, data)
    assert not problems, "%d of %d clients not whole:\n%s\n%s" % (
        len(problems), len(clients), "\n".join(problems[:20]), proxy.log()[-3000:])
    released = origin.said("released")[0]["at"]
    fast = sorted(c["last_byte"] - released for c in clients[1:] if c["rate"] == 0)
    print("%s: the origin's last byte %.1f s after it sent on (its pace %.1f s); the "
          "full-speed followers' median %.1f s, the last %.1f s"
          % (name, origin.said("last_byte", path)[0]["at"] - released, PACE,
             fast[len(fast) // 2], fast[-1]))
    assert [event["number"] for event in origin.said("get", path)] == [1]

    # A record for each client, counting what it received.
    def records():
        return records_by_client(map(parse_native, native_lines(proxy)), url)
    assert wait_for(lambda: sum(map(len, records().values())) >= len(clients)), \
        len(native_lines(proxy))
    problems = record_problems(records(), clients)
    assert not problems, "\n".join(problems[:20])
    log = proxy.log()
    assert "its origin failed" not in log, log[-3000:]
    assert not CUT_LINE.search(log), CUT_LINE.findall(log)[:20]
    assert re.search(r"cache: %s is no longer kept \(larger than the largest object\)"
                     % re.escape(url), log), log[-3000:]
