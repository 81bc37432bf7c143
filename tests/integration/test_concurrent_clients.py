"""Two hundred clients at once through one daemon, and then the orderly
stop (SIGTERM) in the middle of their traffic: groups of clients that
follow copies let go as they grow past the largest object, groups that
follow copies that are kept and then read them back, and clients that make
short requests one after the other, each leaving its records and its
error-log line; with or without a hang-up (SIGHUP) just before the stop.
Every answer that came before the stop is whole, the origin's to the byte;
one that the stop met is whole or visibly cut; every log line is whole; the
daemon ends in order; and a daemon built with the thread sanitizer
(scripts/tsan-check.sh) reports nothing.

The clients run in processes of their own, a group and two short clients
in each, and the origin in processes of its own: two hundred threads
behind one interpreter lock, with the checks of megabytes of bodies, fall
behind the daemon on a busy machine, and so does an origin that shares it.
The stop comes once every client has had its share of answers, however
long the machine takes for them."""
import ctypes
import functools
import json
import multiprocessing
import os
import random
import re
import signal
import socket
import threading
import time

import pytest

from conftest import WAIT_BOUND, Daemon, config_text, sanitizer_reports, wait_for
from origin_processes import PR_SET_PDEATHSIG, OriginProcesses
from test_cache_fillers import NO_LONGER_KEPT, roomy, unframed
from test_cache_followers import disk_cache
from test_request_road import NATIVE, native_lines

# The load lasts at least this long, and until every client has had its
# share of answers (QUOTA).
LOAD_SECONDS = 20
# Answers each client of a kind has had before the stop comes: a group's
# client two rounds (a kept object is asked for twice a round), a short
# client a few requests.
QUOTA = {"let-go": 2, "kept": 4, "short": 5}
# A daemon that has not given every client its share within this long has
# stalled: bound of the load, whatever the machine's pace.
LOAD_BOUND = 300
# The largest object the cache keeps, and the bodies on either side of it.
MAX_SIZE = "1M"
LET_GO_SIZE = 1536 * 1024
KEPT_SIZE = 256 * 1024
SHORT_SIZE = 300
# The origin sends the first two kinds in paced pieces, so that a group's
# followers join a copy while it is being filled; after the first piece it
# holds the rest until every client of the round has the header of its
# answer (its gate), so that none asks after the copy is whole or let go,
# however the machine schedules the clients. A gate that never opens (a
# client process gone) is waited for at most GATE_BOUND, well within the
# daemon's I/O time-out.
PIECE = 64 * 1024
PAUSE = 0.02
GATE_BOUND = WAIT_BOUND / 2
# (kind, groups, clients in each): 200 clients in all.
GROUPS = [("let-go", 15, 8), ("kept", 5, 8), ("short", 40, 1)]
# One client's wait for an answer: generous, for a sanitized daemon on a
# busy host.
CLIENT_BOUND = WAIT_BOUND * 4

# What begins every error-log line.
STAMP = re.compile(r"\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] ")


# (A few bodies a process: those of the rounds its clients are in.)
@functools.lru_cache(maxsize=8)
def body(path):
    """The origin's body of a path: its own bytes, of its kind's size."""
    size = {"let-go": LET_GO_SIZE, "kept": KEPT_SIZE}.get(path.split("/")[1], SHORT_SIZE)
    return random.Random(path).randbytes(size)


def gate_path(gates, path):
    """The file whose presence opens the origin's gate of a round's path."""
    return os.path.join(gates, path.strip("/").replace("/", "_"))


def origin_script(gates, request, client):
    path = request.split(b" ", 2)[1].decode()
    path = path if path.startswith("/") else "/" + path.split("/", 3)[3]
    data = body(path)
    if path.startswith("/short/"):
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(data), data))
        return None
    chunked = path.startswith("/let-go/")
    client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                   b"Content-Type: application/octet-stream\r\n"
                   + (b"Transfer-Encoding: chunked\r\n" if chunked
                      else b"Content-Length: %d\r\n" % len(data)) + b"\r\n")
    for at in range(0, len(data), PIECE):
        piece = data[at:at + PIECE]
        client.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        if at == 0:
            gate = gate_path(gates, path)
            held = time.monotonic()
            while not os.path.exists(gate) and time.monotonic() - held < GATE_BOUND:
                time.sleep(0.01)
        time.sleep(PAUSE)
    if chunked:
        client.sendall(b"0\r\n\r\n")
    return None


def fetch(proxy_port, origin_port, path, headed=None):
    """(whether an answer came, what is wrong with it or None, whether it is
    whole) of one GET on a connection of its own. An answer that is not
    whole must be a visibly cut piece of the body. `headed` is called once
    the answer's first bytes came, or once the GET ended without any."""
    url = "http://127.0.0.1:%d%s" % (origin_port, path)
    received = []
    try:
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=CLIENT_BOUND) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % url.encode())
            while True:
                piece = s.recv(1 << 18)
                if not piece:
                    break
                if not received and headed is not None:
                    headed()
                received.append(piece)
    except OSError:
        pass  # a reset: judged by what came before it
    finally:
        if not received and headed is not None:
            headed()
    head, _, rest = b"".join(received).partition(b"\r\n\r\n")
    if not head:
        return False, None, False
    status = head.split(b"\r\n", 1)[0]
    if not status.startswith(b"HTTP/1.1 200 "):
        return True, "%s: %r" % (path, status), False
    data, whole = unframed(head, rest)
    expected = body(path)
    if whole and data != expected:
        return True, "%s: a whole answer of %d bytes that is not the origin's %d" % (
            path, len(data), len(expected)), True
    if not whole and expected[:len(data)] != data:
        return True, "%s: a cut answer that is not the start of the body" % path, False
    return True, None, whole


class Round:
    """One round of a group: its leader asks first, and the others once the
    leader's answer began, when the copy its request started is there to
    follow; once every client of the round has the start of its answer,
    the origin's gate of the path opens."""

    def __init__(self, size, gate):
        self.size, self.gate = size, gate
        self.led = threading.Event()
        self.lock = threading.Lock()
        self.headed = 0

    def one_headed(self):
        with self.lock:
            self.headed += 1
            last = self.headed == self.size
        if last:
            open(self.gate, "w").close()


class Clients:
    """The clients of one process: what each got, as (path, the time its
    answer ended, what was wrong with it or None, whether it was whole),
    and the answers each had so far in the shared `answered` (by the
    client's number)."""

    def __init__(self, proxy_port, origin_port, answered, stopping, gates):
        self.proxy_port, self.origin_port = proxy_port, origin_port
        self.answered, self.stopping, self.gates = answered, stopping, gates
        self.lock = threading.Lock()
        self.outcomes = []
        self.rounds = {}  # path: Round

    def round_of(self, path, size):
        with self.lock:
            return self.rounds.setdefault(path, Round(size, gate_path(self.gates, path)))

    def ask(self, number, path, headed=None):
        came, problem, whole = fetch(self.proxy_port, self.origin_port, path, headed)
        with self.lock:
            self.outcomes.append((path, time.monotonic(), problem, whole))
        if came:
            self.answered[number] += 1

    def group_client(self, number, kind, group, barrier):
        """One client of a group: round after round, the group's clients ask
        for the round's object (the first, its leader, fills its copy, the
        others follow it: Round); a kept one is asked for once more, from
        the cache."""
        rounds = 0
        try:
            while not self.stopping.is_set():
                try:
                    place = barrier.wait(CLIENT_BOUND)
                except threading.BrokenBarrierError:
                    return
                path = "/%s/g%d-r%d" % (kind, group, rounds)
                this_round = self.round_of(path, barrier.parties)
                if self.stopping.is_set():
                    # Asks nothing: the others go on without it.
                    this_round.one_headed()
                    this_round.led.set()
                    return
                if place == 0:
                    def headed():
                        this_round.one_headed()
                        this_round.led.set()
                    self.ask(number, path, headed)
                else:
                    this_round.led.wait(CLIENT_BOUND)
                    self.ask(number, path, this_round.one_headed)
                if kind == "kept":
                    self.ask(number, path)
                rounds += 1
        finally:
            barrier.abort()  # the others of the group stop too

    def short_client(self, number, short):
        sequence = 0
        while not self.stopping.is_set():
            self.ask(number, "/short/c%d-%d" % (short, sequence))
            sequence += 1


def run_clients(plan, proxy_port, origin_port, answered, stopping, gates, outcomes_path):
    """The body of a client process: the clients of `plan`, (number, kind,
    group) each, until the stop; then what they got, into the file."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    clients = Clients(proxy_port, origin_port, answered, stopping, gates)
    barriers = {}
    threads = []
    for number, kind, group in plan:
        if kind == "short":
            target, args = clients.short_client, (number, group)
        else:
            size = dict((k, s) for k, _, s in GROUPS)[kind]
            barrier = barriers.setdefault((kind, group), threading.Barrier(size))
            target, args = clients.group_client, (number, kind, group, barrier)
        threads.append(threading.Thread(target=target, args=args, daemon=True))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LOAD_BOUND + CLIENT_BOUND + WAIT_BOUND)
    with open(outcomes_path, "w") as f:
        json.dump({"outcomes": clients.outcomes,
                   "unfinished": sum(thread.is_alive() for thread in threads)}, f)


def client_plan():
    """[(number, kind, group)] of the clients of each process: a group
    each, and the short clients in turn."""
    clients, number = [], 0
    for kind, groups, size in GROUPS:
        for group in range(groups):
            for _ in range(size):
                clients.append((number, kind, group))
                number += 1
    grouped = [c for c in clients if c[1] != "short"]
    short = [c for c in clients if c[1] == "short"]
    processes = sorted({(kind, group) for _, kind, group in grouped})
    plans = [[c for c in grouped if (c[1], c[2]) == key] for key in processes]
    for at, client in enumerate(short):
        plans[at % len(plans)].append(client)
    return clients, plans


# The last step of a hang-up: the listeners closed, the cache saved, the
# idle connections closed.
HANGUP_DONE = "error: failure opening file descriptor, attempting to free resources"


@pytest.mark.parametrize("hangup", [False, True], ids=["SIGTERM", "SIGHUP then SIGTERM"])
def test_two_hundred_clients_then_the_orderly_stop(workdir, hangup):
    gates = os.path.join(workdir, "gates")
    os.mkdir(gates)
    origin = OriginProcesses(functools.partial(origin_script, gates))
    config = os.path.join(workdir, "kestrivan.xml")
    with open(config, "w") as f:
        f.write(config_text(extra_sections=roomy(disk_cache(workdir), max_size=MAX_SIZE),
                            timeout=int(WAIT_BOUND)))
    proxy = Daemon(workdir, config=config)
    workers = []
    try:
        proxy.start().wait_listening()
        clients, plans = client_plan()
        assert len(clients) == 200
        context = multiprocessing.get_context("fork")
        answered = context.Array("i", len(clients), lock=False)
        stopping = context.Event()
        outcome_files = [os.path.join(workdir, "outcomes-%d.json" % n) for n in range(len(plans))]
        workers = [context.Process(target=run_clients,
                                   args=(plan, proxy.port, origin.port, answered, stopping, gates,
                                         path))
                   for plan, path in zip(plans, outcome_files)]
        for worker in workers:
            worker.start()
        began = time.monotonic()

        def short_of_quota():
            return [(number, kind, answered[number]) for number, kind, _ in clients
                    if answered[number] < QUOTA[kind]]

        assert wait_for(lambda: time.monotonic() - began >= LOAD_SECONDS and not short_of_quota(),
                        LOAD_BOUND), ("clients short of their answers", short_of_quota()[:20])
        # The stop comes while the last requests are under way; a hang-up
        # before it, which lets them go on.
        stopping.set()
        stopped_at = time.monotonic()
        if hangup:
            proxy.signal(signal.SIGHUP)
            assert wait_for(lambda: HANGUP_DONE in proxy.log()), proxy.log()[-3000:]
        proxy.signal(signal.SIGTERM)
        status = proxy.wait()
        for worker in workers:
            worker.join(CLIENT_BOUND + WAIT_BOUND)
        assert not any(worker.is_alive() for worker in workers), "a client process never ended"
        assert all(worker.exitcode == 0 for worker in workers), [w.exitcode for w in workers]
    finally:
        for worker in workers:
            if worker.is_alive():
                worker.kill()
        proxy.stop()
        origin.stop()

    reports = sanitizer_reports(proxy)
    assert not reports, reports[:20000]
    assert status == 0, proxy.log()[-3000:]

    items = []
    for path in outcome_files:
        with open(path) as f:
            got = json.load(f)
        assert got["unfinished"] == 0, "a client never ended"
        items += [tuple(item) for item in got["outcomes"]]
    print("%.1f s of load; answers before the stop: %s" % (
        stopped_at - began, {kind: sum(1 for path, ended, _, _ in items
                                       if path.startswith("/%s/" % kind) and ended < stopped_at)
                             for kind, _, _ in GROUPS}))
    problems = [problem for _, _, problem, _ in items if problem is not None]
    assert not problems, "%d of %d answers wrong, such as:\n%s" % (
        len(problems), len(items), "\n".join(problems[:10]))
    before = [(path, whole) for path, ended, _, whole in items if ended < stopped_at]
    short_before = [path for path, whole in before if not whole]
    assert not short_before, "%d answers ended before the stop were cut, such as %s" % (
        len(short_before), short_before[:5])
    for kind, _, _ in GROUPS:
        assert any(path.startswith("/%s/" % kind) for path, _ in before), (kind, len(items))

    # The copies that grew past the largest object were let go while
    # followed, and their followers were served from them.
    log = proxy.log()
    assert re.search(NO_LONGER_KEPT % r"\S+", log, re.M), log[-3000:]
    records = [NATIVE.match(line) for line in native_lines(proxy)]
    assert all(records), [line for line in native_lines(proxy) if not NATIVE.match(line)][:5]
    hits = [r for r in records if r.group(2) == "TCP_HIT" and "/let-go/" in r.group(6)]
    assert hits, "no follower of a copy let go"
    # Every round whose answers all ended whole before the stop went to the
    # origin once, its leader's request: the others followed its copy (and
    # a kept object's second requests were served from the cache).
    codes = {}
    for r in records:
        codes.setdefault(re.sub(r"^http://[^/]+", "", r.group(6)), []).append(r.group(2))
    asked = {}
    for path, ended, _, whole in items:
        if not path.startswith("/short/"):
            asked.setdefault(path, []).append(whole and ended < stopped_at)
    size = dict((kind, clients) for kind, _, clients in GROUPS)
    whole_rounds = [path for path, answers in asked.items() if all(answers)
                    and len(answers) == size[path.split("/")[1]] * (2 if "/kept/" in path else 1)]
    assert whole_rounds, asked
    not_followed = [(path, sorted(codes.get(path, []))) for path in whole_rounds
                    if sorted(codes.get(path, [])) != ["TCP_HIT"] * (len(asked[path]) - 1)
                    + ["TCP_MISS"]]
    assert not not_followed, ("rounds whose clients did not follow the first", not_followed[:5])
    # Every error-log line is whole: its stamp at its start, no other line
    # within it.
    lines = [line for line in log.split("\n") if line]
    broken = [line for line in lines if not STAMP.match(line) or len(STAMP.findall(line)) != 1]
    assert lines and not broken, broken[:5]
    # Every answer whole before the stop has its record.
    recorded = {r.group(6) for r in records}
    unrecorded = {path for path, whole in before if whole} - {
        re.sub(r"^http://[^/]+", "", url) for url in recorded}
    assert not unrecorded, sorted(unrecorded)[:5]
