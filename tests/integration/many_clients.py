"""Many clients of one download, for the tests whose load must not depend on
how much processor the test's own process gets: an origin that sends at a
steady pace in a process of its own (tests/tools/paced_origin.py), and the
clients in one process of their own (follow_load, built from tests/tools/
in C), which reads a thousand answers at full speed, each body checked by
its SHA-256, and reports when each one's last byte came."""
import hashlib
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import BUILD, SOURCE, WAIT_BOUND, read_text, wait_for

sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
from paced_origin import body  # noqa: E402,F401 (the tests take it from here)

PACED_ORIGIN = os.path.join(SOURCE, "tests", "tools", "paced_origin.py")


def tool(name):
    """The load tool built with the daemon under test, or, for a daemon
    built elsewhere with only its own target (scripts/tsan-check.sh), the
    one of the build folder around it or of the source's own build."""
    for build in (BUILD, os.path.dirname(BUILD), os.path.join(SOURCE, "build")):
        path = os.path.join(build, "tests", "tools", name)
        if os.access(path, os.X_OK):
            return path
    pytest.fail("no %s built (cmake --build build --target %s)" % (name, name))


def digest(data):
    return hashlib.sha256(data).hexdigest()


class PacedOrigin:
    """paced_origin.py on a free port: its bodies paced at `rate` bytes a
    second (0: as fast as the proxy takes them) once let go (release())
    past their first `hold` bytes."""

    def __init__(self, workdir, rate, hold):
        self.events_path = os.path.join(workdir, "origin-events.jsonl")
        self.errors_path = os.path.join(workdir, "origin-errors.txt")
        with open(self.events_path, "wb") as events, open(self.errors_path, "wb") as errors:
            self.process = subprocess.Popen(
                [sys.executable, PACED_ORIGIN, "--rate", str(rate), "--hold", str(hold)],
                stdout=events, stderr=errors)
        assert wait_for(lambda: self.said("listening") or self.process.poll() is not None), \
            read_text(self.errors_path)
        assert self.process.poll() is None, read_text(self.errors_path)
        self.port = self.said("listening")[0]["port"]

    def events(self):
        events = []
        for line in read_text(self.events_path).splitlines():
            try:
                events.append(json.loads(line))
            except ValueError:
                pass  # a line being written
        return events

    def said(self, kind, path=None):
        return [event for event in self.events()
                if event["event"] == kind and (path is None or event.get("path") == path)]

    @staticmethod
    def path(framing, size, name):
        return "/%s/%d/%s" % (framing, size, name)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def release(self):
        self.process.send_signal(signal.SIGUSR1)
        assert wait_for(lambda: self.said("released")), read_text(self.errors_path)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT_BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT_BOUND)


@pytest.fixture
def paced_origin_factory(workdir):
    started = []

    def make(rate, hold):
        origin = PacedOrigin(workdir, rate, hold)
        started.append(origin)
        return origin

    yield make
    for origin in started:
        origin.stop()


class FollowLoad:
    """follow_load through the proxy: the groups of clients (follow_load's
    COUNT[:rate=B][:stop=B][:rcvbuf=B]) asking for `url`, whose body should
    be `expected`, the first client alone first, the others once it has its
    first bytes, each from an address of its own from `source` on;
    `unpace`: the paced ones read at full speed once the others are done;
    `deadline`: seconds after which every client still reading is given
    up."""

    def __init__(self, workdir, proxy, url, expected, groups, deadline, source="127.1.0.1",
                 unpace=False):
        expected_path = os.path.join(workdir, "expected-body")
        with open(expected_path, "wb") as f:
            f.write(expected)
        self.ready_path = os.path.join(workdir, "followers-ready")
        self.summary_path = os.path.join(workdir, "followers.json")
        self.errors_path = os.path.join(workdir, "followers-errors.txt")
        self.deadline = deadline
        args = [tool("follow_load"), "-p", str(proxy.port), "-u", url, "-s", source, "-f",
                "-r", self.ready_path, "-d", str(deadline), "-e", expected_path]
        args += (["-a"] if unpace else []) + list(groups)
        with open(self.summary_path, "wb") as summary, open(self.errors_path, "wb") as errors:
            self.process = subprocess.Popen(args, stdout=summary, stderr=errors)

    def wait_ready(self, bound):
        """Waits until every client has its first body bytes (or ended)."""
        assert wait_for(lambda: os.path.exists(self.ready_path) or self.process.poll() is not None,
                        bound), "the clients did not all get their first bytes"
        assert os.path.exists(self.ready_path), read_text(self.errors_path)

    def resume(self):
        """Every client reads at full speed from now on, the stopped ones too."""
        self.process.send_signal(signal.SIGUSR1)

    def result(self):
        """follow_load's summary, once every client ended."""
        try:
            self.process.wait(timeout=self.deadline + WAIT_BOUND * 2)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait(timeout=WAIT_BOUND)
        assert self.process.returncode == 0, read_text(self.errors_path)
        with open(self.summary_path) as f:
            return json.load(f)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT_BOUND)


@pytest.fixture
def follow_load_factory(workdir):
    started = []

    def make(*args, **kwargs):
        load = FollowLoad(workdir, *args, **kwargs)
        started.append(load)
        return load

    yield make
    for load in started:
        load.stop()


def not_whole(clients, data, chosen=lambda client: True):
    """A line for each chosen client whose answer was not 200 with the whole
    body `data` (for the first few, whether what it got was the body's
    beginning)."""
    whole = digest(data)
    problems = []
    for c in clients:
        if not chosen(c) or (c["status"] == 200 and c["whole"] and c["sha256"] == whole):
            continue
        problem = "client %d (%s): status %d, %d bytes, whole %s, ended %s" % (
            c["n"], c["source"], c["status"], c["body"], c["whole"], c["ended"])
        if len(problems) < 20:
            problem += ", the body's first bytes: %s" % (c["sha256"] == digest(data[:c["body"]]))
        problems.append(problem)
    return problems


def records_by_client(records, url):
    """The access records of `url`, by client address (each client of these
    tests has its own)."""
    by_client = {}
    for record in records:
        if record["url"] == url:
            by_client.setdefault(record["client"], []).append(record)
    return by_client


def record_problems(by_client, clients):
    """A line for each client without exactly one record, or whose record's
    size is not the body bytes it received."""
    problems = []
    for client in clients:
        records = by_client.get(client["source"], [])
        if len(records) != 1 or int(records[0]["size"]) != client["body"]:
            problems.append("client %d (%s) received %d bytes; records: %s"
                            % (client["n"], client["source"], client["body"],
                               [(r["cache"], r["status"], r["size"]) for r in records]))
    return problems
