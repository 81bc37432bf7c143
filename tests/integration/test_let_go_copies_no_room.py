"""A copy let go whose followers' spill file cannot be written: the
temporary directory is a 2 MB file system, which the spill file fills, or
is missing. The fill then waits, within memory, for the followers that
pace it, each for as long as its own client is given: a client that reads,
however its system frees room, is never cut for the proxy's want of room,
and one that stops is cut by its own wait, after the time it was given (the
I/O time-out, or longer while its receive window is closed), which its line
says.

- A 64 MiB chunked answer let go at the largest object (8M), its first
  client and five followers reading as fast as they can and one client
  that stops after its first bytes (a follower, or the first client itself,
  whose copy its own request then serves): the six readers get their whole
  bodies; the stopped one is cut, not before it took nothing for what its
  line says it was given, and never for want of room; the log says once
  where there was no room.
- Followers reading steadily at 50, 100 and 200 KB/s through large receive
  buffers, whose systems free room in steps seconds apart (longer than the
  I/O time-out), hold the fill in turn: all get their whole bodies.

The clients are one process of their own (follow_load), each from an
address of its own, so that each log line and record names its client."""
import os
import re
import time

import pytest

from conftest import WAIT_BOUND, small_file_system, stopped_reader_bound, wait_for
from many_clients import (PacedOrigin, body, digest, follow_load_factory,  # noqa: F401
                          not_whole, paced_origin_factory, record_problems,  # noqa: F401
                          records_by_client)
from test_cache import cache_section
from test_let_go_copies import CUT_LINE, MIB
from test_request_road import native_lines, parse_native

SIZE = 64 * MIB
# Sent at once, before the followers come; the rest as fast as the proxy
# takes it, faster than any client reads.
HOLD = MIB
IO_TIMEOUT = 10
NOT_HELD = "the proxy could not hold what it had not taken"
TOOK_NOTHING = r"took nothing for (\d+) seconds"
# The longest a client whose window is closed may be waited for, and a
# bound for a busy host.
CUT_BOUND = stopped_reader_bound(IO_TIMEOUT) + WAIT_BOUND
# How much later than a client's cut a test may see its line: the log's
# batches, a look at its acknowledgements, a busy host.
SAID_LATE = 8
# How a stopped first client, served from the copy by its own request, may
# be cut by its own time-out instead.
NOT_TAKEN_IN_TIME = "network: [IP: %s] client did not take the relayed data in time"
STOPPED = "1:stop=1:rcvbuf=4096"

# Who stops: (follow_load's groups, the number of the stopped client).
WHO_STOPS = {"a follower": (["1", "5", STOPPED], 6),
             "the first client": ([STOPPED, "6"], 0)}
# Why the spill file fails: the call, its errno and text. (A file system
# full before the spill file is made fails its open, as a missing
# directory does.)
DIRECTORIES = {"full": ("pwrite", 28, "No space left on device"),
               "missing": ("open", 2, "No such file or directory")}


@pytest.fixture
def temporary_directory(request, workdir):
    """The general section's temporary directory of the case: a 2 MB file
    system, which the spill file fills (its open succeeds, a write fails),
    or a directory that is not there: (its kind, its path)."""
    if request.param == "missing":
        yield request.param, os.path.join(workdir, "no-such-directory")
        return
    yield from ((request.param, mount_point)
                for mount_point in small_file_system(workdir, "2m"))


def first_time(log, pattern):
    """Waits until the log has a line matching `pattern`: (the time it was
    first seen, the match)."""
    assert wait_for(lambda: re.search(pattern, log(), re.M), CUT_BOUND), log()[-3000:]
    return time.monotonic(), re.search(pattern, log(), re.M)


def no_room_said(log, call, errno, text, directory, url):
    """The log said once, with the failing call, that the spill file had no
    room: the fill waited for its followers from then on."""
    said = re.findall(r"^.*\[system: (\w+):(\d+):([^\]]*)\], in window_settle, cache: no room "
                      r"in (.*) to hold what the followers of (\S+) behind the others have not "
                      r"taken: the fill waits for them from now on$", log, re.M)
    assert said == [(call, str(errno), text, directory, url)], log[-3000:]


def records_counting_what_each_received(proxy, url, clients):
    """Waits for a record of each client's answer, checks that each counts
    what its client received, and returns them by client address."""
    def records():
        return records_by_client(map(parse_native, native_lines(proxy)), url)
    assert wait_for(lambda: sum(map(len, records().values())) >= len(clients)), \
        native_lines(proxy)
    found = records()
    problems = record_problems(found, clients)
    assert not problems, "\n".join(problems)
    return found


@pytest.mark.parametrize("temporary_directory", sorted(DIRECTORIES), indirect=True)
@pytest.mark.parametrize("who", sorted(WHO_STOPS))
def test_no_room_for_the_spill_file_cuts_only_the_client_that_takes_nothing(
        proxy_factory, paced_origin_factory, follow_load_factory, workdir,  # noqa: F811
        temporary_directory, who):
    kind, temporary_directory = temporary_directory
    call, errno, text = DIRECTORIES[kind]
    groups, stopped_number = WHO_STOPS[who]
    origin = paced_origin_factory(0, HOLD)
    proxy = proxy_factory(extra_sections=cache_section(), timeout=IO_TIMEOUT,
                          tempdir=temporary_directory)
    path = PacedOrigin.path("chunked", SIZE, "no-room")
    url = origin.url(path)
    data = body("no-room", SIZE)

    load = follow_load_factory(proxy, url, data, groups, deadline=CUT_BOUND + WAIT_BOUND * 4)
    load.wait_ready(WAIT_BOUND * 2)
    origin.release()
    # The stopped client: its address is the stopped_number-th from the
    # first one (127.1.0.1).
    stopped_address = "127.1.0.%d" % (1 + stopped_number)
    cut_patterns = [r"cache: \[IP: %s\] answer from a copy of %s cut after \d+ bytes: %s$"
                    % (re.escape(stopped_address), re.escape(url), TOOK_NOTHING)]
    if who == "the first client":
        cut_patterns.append(re.escape(NOT_TAKEN_IN_TIME % stopped_address))
    cut_seen, cut_line = first_time(proxy.log, "|".join(cut_patterns))
    load.resume()
    clients = load.result()["clients"]
    stopped = clients[stopped_number]
    readers = [c for c in clients if c["n"] != stopped_number]
    log = proxy.log()

    problems = not_whole(readers, data)
    assert not problems, "\n".join(problems) + "\n" + log[-3000:]
    # Cut, with what it received right, once it took nothing for at least
    # the time-out, and for what its line says it was given: the time from
    # its stop to the cut, give or take the log's batching and the look
    # between two of its acknowledgements.
    assert stopped["source"] == stopped_address, stopped
    assert not stopped["whole"] and stopped["sha256"] == digest(data[:stopped["body"]]), stopped
    assert cut_seen - stopped["stopped"] >= IO_TIMEOUT - 1, (cut_seen, stopped)
    given = cut_line.group(1)
    if given is not None:
        # (Its little receive buffer is full within moments of its stop.)
        assert int(given) >= IO_TIMEOUT, cut_line.group(0)
        assert int(given) - 1 <= cut_seen - stopped["stopped"] <= int(given) + SAID_LATE, \
            (cut_line.group(0), cut_seen, stopped)

    no_room_said(log, call, errno, text, temporary_directory, url)
    # Nobody was cut for want of room, nor let go by the fill.
    assert NOT_HELD not in log and "of the followers of" not in log, log[-3000:]
    cut = [line for line in CUT_LINE.findall(log) if line[1] == url]
    assert [line for line in cut if line[0] != stopped_address] == [], cut
    assert "its origin failed" not in log, log[-3000:]
    assert [event["number"] for event in origin.said("get", path)] == [1]

    # Each client's record counts what it received; the line that says where
    # its answer was cut gives its record's count.
    records = records_counting_what_each_received(proxy, url, clients)
    assert [int(line[2]) for line in cut] in \
        ([], [int(records[stopped_address][0]["size"])]), (cut, records[stopped_address])


# Followers that read steadily, through receive buffers of 4 MB: their
# systems free room once a sixteenth of it is free, 256 KiB and more at a
# time, seconds apart at these paces - longer than the I/O time-out of
# these cases - and the proxy's system holds megabytes for each. The first
# client reads as fast as it can.
STEADY_RATES = [50 * 1024, 100 * 1024, 200 * 1024]
STEADY_SIZE = 16 * MIB
STEADY_TIMEOUT = 3


@pytest.mark.parametrize("temporary_directory", ["full"], indirect=True)
def test_followers_that_read_steadily_are_whole_however_long_the_fill_waits_for_them(
        proxy_factory, paced_origin_factory, follow_load_factory, workdir,  # noqa: F811
        temporary_directory):
    kind, temporary_directory = temporary_directory
    call, errno, text = DIRECTORIES[kind]
    origin = paced_origin_factory(0, HOLD // 2)
    proxy = proxy_factory(
        extra_sections=cache_section().replace("<max_size>8M</max_size>",
                                               "<max_size>1M</max_size>"),
        timeout=STEADY_TIMEOUT, tempdir=temporary_directory, maxdownload="1M")
    path = PacedOrigin.path("chunked", STEADY_SIZE, "steady")
    url = origin.url(path)
    data = body("steady", STEADY_SIZE)
    groups = ["1"] + ["1:rate=%d:rcvbuf=%d" % (rate, 4 * MIB) for rate in STEADY_RATES]
    # Once the first client has its whole body (the fill is over), the
    # others read the rest of theirs at full speed.
    load = follow_load_factory(proxy, url, data, groups, unpace=True,
                               deadline=STEADY_SIZE // STEADY_RATES[0] + WAIT_BOUND * 4)
    load.wait_ready(WAIT_BOUND * 2)
    origin.release()
    clients = load.result()["clients"]
    log = proxy.log()

    problems = not_whole(clients, data)
    assert not problems, "\n".join(problems) + "\n" + log[-3000:]
    # The road of a copy that cannot spill was taken, and nobody was cut.
    no_room_said(log, call, errno, text, temporary_directory, url)
    assert not [line for line in CUT_LINE.findall(log) if line[1] == url], log[-3000:]
    assert "of the followers of" not in log, log[-3000:]
    assert [event["number"] for event in origin.said("get", path)] == [1]
    records_counting_what_each_received(proxy, url, clients)
