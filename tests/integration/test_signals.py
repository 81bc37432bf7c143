"""Signals sent to the running daemon: what it logs, how it ends, its PID file."""
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import (SANITIZED, WAIT_BOUND, HttpReader, ScriptedHTTPServer, become_subreaper,
                      fixed_answer, read_text, wait_for)
from test_answer_framing import Answer

STAMP = re.compile(r"^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2}")
FRAME = re.compile(r".*\[0x[0-9a-f]+\]$")

TERM_LINE = " [0] advice: Recieved TERM Signal to EXIT"
INT_LINE = " [0] advice: Recieved Signal of Interrupt"
SEGV_LINE = " [0] advice: Recieved Signal for Segmentation violation"
ABRT_LINE = " [0] error: Recieved Signal for IOT trap "

# A fault signal, which a sanitizer's run-time library hands to the
# daemon's handler at once, also in the midst of its own work under its own
# locks, which the handler then never gives back: the daemon's end on a
# fault is tested on the normal build.
FAULT = pytest.mark.skipif(SANITIZED, reason="a sanitized daemon cannot end on a fault signal")


@pytest.fixture(scope="module", autouse=True)
def adopt_detached_daemons():
    # A detached daemon is the grandchild of its launcher: adopting it lets
    # the tests read its exit status.
    become_subreaper()


@pytest.fixture
def origin_factory():
    """Origins of the test, stopped after it whatever its outcome."""
    started = []

    def make(answer):
        server = ScriptedHTTPServer(answer)
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


def log_lines(d):
    return d.log().split("\n")


def message(line):
    """A log line without its time stamp."""
    return line[19:] if STAMP.match(line) else line


def wait_for_lines(d, count):
    return wait_for(lambda: len(log_lines(d)) >= count)


def started_and_quiet(d):
    """The daemon, done starting and with nothing more to log: it answered a
    request (its threads are all made by then: a thread-sanitized daemon's
    run-time library cannot hand a signal to a thread being born, and the
    signal's default action ends the process), and logged that request's
    last line, so that any later line is the test's."""
    d.start().wait_listening()
    with d.connect(timeout=WAIT_BOUND) as client:
        client.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Connection: close\r\n\r\n" % d.port)
        answer = HttpReader(client).response()
    assert answer is not None, d.log()
    # The connection's last line: the request's own lines are all before it.
    assert wait_for(lambda: "disconnected after making 1 requests" in d.log()), d.log()
    return d


def listening(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def check_ending(d, signal_line, backtrace):
    """The signal's line is logged once, right after the backtrace (if any);
    only the shutdown steps' own lines (the cache's, say) may follow it."""
    lines = [l for l in log_lines(d) if l != ""]
    found = [i for i, l in enumerate(lines) if message(l) == signal_line]
    assert len(found) == 1, d.log()
    at = found[0]
    assert all(STAMP.match(l) for l in lines[at + 1:]), d.log()
    frames = 0
    while not STAMP.match(lines[at - 1 - frames]):
        assert FRAME.match(lines[at - 1 - frames]), lines[at - 1 - frames]
        frames += 1
    if backtrace:
        assert 1 <= frames <= 20, d.log()
    else:
        assert frames == 0, d.log()


@pytest.mark.parametrize("signo,line", [
    (signal.SIGUSR1, " [0] advice: Recieved Signal for Log Rotation"),
    (signal.SIGUSR2, " [0] advice: Recieved Test Signal for USR2"),
    (signal.SIGPIPE, " [0] error: Recieved Signal for Broken pipe"),
])
def test_informational_signal_leaves_one_line_and_the_daemon_goes_on(daemon_factory, signo, line):
    d = started_and_quiet(daemon_factory())
    for round in range(2):
        before = log_lines(d)
        d.signal(signo)
        assert wait_for_lines(d, len(before) + 1)
        after = log_lines(d)
        assert after[:len(before) - 1] == before[:-1]
        assert [message(l) for l in after[len(before) - 1:-1]] == [line]
        assert d.running()
    # Echoed in the foreground as well.
    assert wait_for(lambda: line.strip() in read_text(d.stdout_path))
    d.signal(signal.SIGTERM)
    assert d.wait() == 0


def test_hangup_closes_the_listeners_saves_and_goes_on(daemon_factory, origin_factory):
    # What the README says of SIGHUP: no new connections, the running ones
    # are served to their end; it is no reload.
    answering = threading.Event()
    released = threading.Event()

    def slow(handler):
        # Answers only once the hang-up is through, so that the request is
        # still running when it comes, however busy the machine.
        answering.set()
        released.wait(WAIT_BOUND)
        handler.send_response(200)
        handler.send_header("Content-Length", "4")
        handler.end_headers()
        handler.wfile.write(b"done")

    origin = origin_factory(slow)
    d = daemon_factory().start().wait_listening()
    client = d.connect()
    client.sendall(b"GET http://127.0.0.1:%d/slow HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
    assert answering.wait(WAIT_BOUND)
    before = len(log_lines(d))
    d.signal(signal.SIGHUP)
    assert wait_for_lines(d, before + 4)
    lines = [message(l) for l in log_lines(d)[before - 1:-1]]
    assert lines == [
        " [0] advice: Recieved HUP Signal for cleaning cache and closing all FDs",
        " [0] advice: cache: starting graceful exit",
        " [0] advice: cache: graceful exit done",
        " [0] error: failure opening file descriptor, attempting to free resources",
    ]
    assert not listening(d.port)
    released.set()
    status, _, body = HttpReader(client).response()
    assert (status, body) == ("HTTP/1.1 200 OK", b"done")
    client.close()
    assert d.running()
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    check_ending(d, TERM_LINE, backtrace=False)


def pooled_connections(d):
    """The rows of the client pool on the interface's connections page."""
    with d.connect() as page_connection:
        page_connection.sendall(b"GET http://kestrivan/connections HTTP/1.1\r\nHost: kestrivan\r\n"
                                b"Connection: close\r\n\r\n")
        page = HttpReader(page_connection).response()[2]
    pool = page.partition(b"Client pool")[2]
    return len(re.findall(rb"<tr class=\"list(?:even|odd)\"><td>\d+</td><td>127\.0\.0\.1<", pool))


def test_hangup_closes_idle_kept_alive_connections(daemon_factory, origin_factory):
    # A connection waiting between requests in the client pool is closed by
    # the hang-up: only requests being served run to their end.
    origin = origin_factory(fixed_answer())
    # -C 0: a kept-alive connection goes to the client pool at once.
    d = daemon_factory(extra_args=("-C", "0")).start().wait_listening()
    idle = d.connect()
    idle.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
    reader = HttpReader(idle)
    assert reader.response()[::2] == ("HTTP/1.1 200 OK", b"origin body\n")
    # The connection stays (nothing said "close"): once it waits in the
    # client pool, the hang-up comes.
    assert wait_for(lambda: pooled_connections(d) == 1)
    before = len(log_lines(d))
    d.signal(signal.SIGHUP)
    assert wait_for_lines(d, before + 4)
    assert reader.closed()
    idle.close()
    assert d.running()
    d.signal(signal.SIGTERM)
    assert d.wait() == 0


@pytest.mark.parametrize("signo,status,line,backtrace", [
    (signal.SIGTERM, 0, TERM_LINE, False),
    (signal.SIGINT, 0, INT_LINE, False),
    pytest.param(signal.SIGSEGV, 1, SEGV_LINE, True, marks=FAULT),
    pytest.param(signal.SIGABRT, 1, ABRT_LINE, True, marks=FAULT),
])
def test_ending_signal_in_the_foreground(daemon_factory, signo, status, line, backtrace):
    d = daemon_factory().start()
    d.signal(signo)
    assert d.wait() == status
    check_ending(d, line, backtrace)
    assert line.strip() in read_text(d.stdout_path)


@pytest.mark.parametrize("signo,status,line,backtrace", [
    (signal.SIGTERM, 0, TERM_LINE, False),
    (signal.SIGINT, 0, INT_LINE, False),
    pytest.param(signal.SIGSEGV, 1, SEGV_LINE, True, marks=FAULT),
    pytest.param(signal.SIGABRT, 1, ABRT_LINE, True, marks=FAULT),
])
def test_ending_signal_removes_the_pid_file_of_a_detached_daemon(daemon_factory, signo, status,
                                                                 line, backtrace):
    d = daemon_factory(detach=True).start()
    assert read_text(d.pidfile) == "%u\n" % d.pid
    d.signal(signal.SIGHUP)  # the daemon goes on, and so does its PID file
    assert wait_for(lambda: "Recieved HUP Signal" in d.log())
    assert d.running() and os.path.exists(d.pidfile)

    d.signal(signo)
    assert d.wait() == status
    check_ending(d, line, backtrace)
    assert not os.path.exists(d.pidfile)


def test_interrupt_ends_as_terminate_does(daemon_factory):
    # Ctrl-C on ./run.sh: the same orderly shutdown, step for step.
    steps = {}
    for signo, line in ((signal.SIGTERM, TERM_LINE), (signal.SIGINT, INT_LINE)):
        d = daemon_factory(detach=True).start()
        d.signal(signo)
        assert d.wait() == 0
        messages = [message(l) for l in log_lines(d) if l != ""]
        steps[signo] = messages[messages.index(line) + 1:]
        assert not os.path.exists(d.pidfile)
    assert steps[signal.SIGINT] == steps[signal.SIGTERM]
    assert " [0] advice: cache: graceful exit done" in steps[signal.SIGINT]


def trickling_answer(handler):
    """A body without a length, in pieces until the proxy goes away."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    try:
        for _ in range(int(WAIT_BOUND * 20)):
            handler.wfile.write(b"x" * 1000)
            handler.wfile.flush()
            time.sleep(0.05)
    except OSError:
        pass


def trickle_under_way(client, request):
    """Sends `request` for a trickling answer and reads until some of its
    body came; returns what was received."""
    client.sendall(request)
    client.settimeout(WAIT_BOUND)
    received = b""
    while len(received.partition(b"\r\n\r\n")[2]) < 3000:
        piece = client.recv(65536)
        assert piece, received
        received += piece
    return received


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("signo,status", [(signal.SIGTERM, 0), (signal.SIGINT, 0),
                                          pytest.param(signal.SIGSEGV, 1, marks=FAULT)],
                         ids=["TERM", "INT", "SEGV"])
def test_an_answer_in_flight_when_the_daemon_ends_is_visibly_cut(daemon_factory, origin_factory,
                                                                 signo, status, version):
    # The daemon's own end cuts a body like any other cut: an HTTP/1.1
    # client misses the last chunk, an HTTP/1.0 one (whose body lasts until
    # the close) gets a reset, never a close that passes for the body's end.
    origin = origin_factory(trickling_answer)
    d = daemon_factory().start().wait_listening()
    with d.connect() as client:
        received = trickle_under_way(client, b"GET http://127.0.0.1:%d/long %s\r\nHost: x\r\n\r\n"
                                     % (origin.port, version.encode()))
        # The body is under way: the daemon ends.
        d.signal(signo)
        answer = Answer(client, pending=received)
    assert d.wait() == status
    assert answer.framing == ("chunked" if version == "HTTP/1.1" else "close"), answer.lines
    assert answer.end in ("short", "reset") and answer.end != "whole"
    if version == "HTTP/1.0":
        assert answer.end == "reset"
    assert answer.body == b"x" * len(answer.body)


def test_foreground_daemon_leaves_a_pid_file_it_did_not_write(daemon_factory, workdir):
    pidfile = os.path.join(workdir, "other.pid")
    with open(pidfile, "w") as f:
        f.write("1\n")
    d = daemon_factory(extra_args=["-p", pidfile]).start()
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    assert read_text(pidfile) == "1\n"


# Access-log records leave in batches a moment after their requests; every
# stop writes the ones still waiting. SIGHUP writes them before its own line.
@pytest.mark.parametrize("signo,status", [
    (signal.SIGTERM, 0),
    pytest.param(signal.SIGSEGV, 1, marks=FAULT),
    (signal.SIGHUP, None),
], ids=["term", "fatal", "hangup"])
def test_records_of_answered_requests_reach_the_access_logs_at_a_stop(daemon_factory,
                                                                      origin_factory, signo,
                                                                      status):
    origin = origin_factory(fixed_answer())
    d = daemon_factory().start().wait_listening()
    urls = ["http://127.0.0.1:%d/answered-%d" % (origin.port, n) for n in range(20)]
    client = d.connect()
    reader = HttpReader(client)
    for url in urls:
        client.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
                       % url.encode())
        assert reader.response()[::2] == ("HTTP/1.1 200 OK", b"origin body\n"), url
    d.signal(signo)
    if status is None:
        assert wait_for(lambda: "Recieved HUP Signal" in d.log())
    else:
        assert d.wait() == status
    native = read_text(d.access_log)
    extended = read_text(d.extended_log)
    # A worker hands over a request's record before it reads the next
    # request: every record but the last one's was waiting when the signal
    # came.
    for url in urls[:-1]:
        assert native.count(" GET %s " % url) == 1, native
        assert extended.count(" \"GET %s\" " % url) == 1, extended
    client.close()
