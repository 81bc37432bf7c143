"""FTP servers that never finish a reply, through the real daemon on the real
clock with a time-out of 3 s (the FTP section's and the general one): a
reply, all its lines, must come within the time-out of its first byte, and
the wait for a final reply must end within the time-out of the command
however many preliminary (1xx) replies come. A greeting, a USER, PASS, CWD
or LIST reply that goes on with continuation lines, a final reply after the
listing that does so, or "150" again and again after LIST or RETR, before
or after the data - a line a second, or poured out without pause: the
client has its answer within four time-outs, the same page, status and log
lines as a server that says nothing at that point - a reply that did not
come in time is answered as a time-out (504) and said so, never as a wrong
password - the server's control connection is let go, and a following
request is served. Servers that are slow but keep to the rules are still
served (time-out 5 s): multi-line replies whose lines come a little apart,
one that begins late, a preliminary reply and the final one a while after
it."""
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from conftest import WAIT_BOUND, Daemon, config_text, wait_for
from test_ftp import curl, ftp_section, records, statuses  # noqa: F401
from test_ftp_control_turns import FILES, strict  # noqa: F401 (fixture)
from test_slow_headers import peer_closed

TIMEOUT = 5
# The time-out of the servers that never end a reply.
FTP_TIMEOUT = 3
# The most a client may wait for its answer from one of them.
ANSWERED_WITHIN = 4 * FTP_TIMEOUT
# How long a server keeps a reply going (or stays silent) at most: far past
# any answer the client should have had.
HOLD = 4 * TIMEOUT + WAIT_BOUND


def let_go(session):
    session.server.let_go = True
    return "close"


# How a server that never ends goes on: a line a second, or without pause.
PACES = {"trickling": 1.0, "flooding": None}


# Pours out (or trickles) one line on a socket until the peer closes it (exit
# status 0) or the time given passes (1). It writes "p" to its output once
# the flood is in full spate: the connection's buffers are full (the client
# holds all it can without reading), or FULL_SPATE bytes went out without
# that happening (a client that reads as fast). It runs in a
# process of its own, so that the test's own threads - other servers, the
# clients - never slow it down: the server floods as hard as the machine
# lets it, whatever the test does meanwhile.
POURER = r"""
import os, select, socket, sys, time
control = socket.socket(fileno=int(sys.argv[1]))
line = bytes.fromhex(sys.argv[2])
pace = None if sys.argv[3] == "none" else float(sys.argv[3])
deadline = time.monotonic() + float(sys.argv[4])
FULL_SPATE = 4 << 20
# Thousands of lines a send; a send that takes part of them goes on where
# it stopped, so every line stays whole.
pouring = line * (65536 // len(line) + 1)
left, due, sent, full = b"", time.monotonic(), 0, False
while True:
    now = time.monotonic()
    if now >= deadline:
        sys.exit(1)
    if not left and (pace is None or now >= due):
        left = pouring if pace is None else line
        due = now + (pace or 0)
    wait = deadline - now if left else min(due, deadline) - now
    if left and not full:
        wait = min(wait, 0.05)
    readable, writable, _ = select.select([control], [control] if left else [], [], wait)
    if left and not full and not writable:
        full = os.write(1, b"p") == 1  # no room: the client holds all it can
    try:
        # Whatever the client says is dropped; its close ends the pouring.
        if readable and not control.recv(65536):
            sys.exit(0)
        if writable:
            taken = control.send(left, socket.MSG_DONTWAIT)
            sent += taken
            left = left[taken:]
            if not full and sent >= FULL_SPATE:
                full = os.write(1, b"p") == 1
    except BlockingIOError:
        pass
    except OSError:
        sys.exit(0)
"""


def start_pouring(connection, line, pace, in_spate=False):
    """Starts sending `line` on the connection (a session's control
    connection, a data connection) again and again, `pace` seconds apart or
    with no pause at all (None), from a process of its own (POURER), for
    HOLD seconds at most. With `in_spate` (and no pace), returns once the
    flood is in full spate."""
    fd = connection.fileno()
    pourer = subprocess.Popen([sys.executable, "-c", POURER, str(fd), line.hex(),
                               "none" if pace is None else repr(pace), repr(HOLD)],
                              pass_fds=[fd], stdout=subprocess.PIPE)
    if in_spate:
        pourer.stdout.read(1)  # "p", or nothing when it ended at once
    return pourer


def poured_until_closed(pourer):
    """True when the client closed the connection while `pourer` poured."""
    try:
        return pourer.wait(HOLD + WAIT_BOUND) == 0
    except subprocess.TimeoutExpired:
        pourer.kill()
        pourer.wait()
        return False
    finally:
        pourer.stdout.close()


def repeat(session, line, pace):
    """Sends `line` again and again until the client closes the connection
    (True) or HOLD passes: `pace` seconds apart, or with no pause at all
    (None), as fast as the client takes them."""
    return poured_until_closed(start_pouring(session.control, line, pace))


def endless(code, pace):
    """A multi-line reply that never ends: its first line, then
    continuation lines at `pace` until the client closes the connection."""
    def answer(session, argument=None):
        session.control.sendall(b"%d-The reply begins.\r\n" % code)
        return let_go(session) if repeat(session, b" and goes on.\r\n", pace) else "close"
    return answer


def silent(session, argument=None):
    """Says nothing more until the client closes the connection."""
    return let_go(session) if peer_closed(session.control, HOLD) else "close"


def again_and_again(pace):
    """ "150" at `pace`, never any data nor a final reply."""
    def answer(session, argument=None):
        return let_go(session) if repeat(session, b"150 Here it comes.\r\n", pace) else "close"
    return answer


def once_then_silent(session, argument=None):
    session.control.sendall(b"150 Here it comes.\r\n")
    return silent(session)


def data_then(after):
    """LIST's or RETR's data whole, then `after` in place of the final
    reply."""
    def answer(session, argument):
        server = session.server
        session.control.sendall(b"150 Here it comes.\r\n")
        data = session.data_connection()
        data.sendall(server.listing if session.verb == "LIST"
                     else server.files[argument.rsplit("/", 1)[-1].encode()])
        data.close()
        return after(session)
    return answer


def refuse(text):
    return lambda session, argument: session.reply(text)


PASSWORD_ASKED = {"USER": refuse("331 Please specify the password.")}

# id -> (the server that never ends at a pace, the one that says nothing,
# the path asked for, the status and the log line both give)
NO_REPLY_TO = "no reply to %s within %d seconds: GET %%(url)s"
NEVER_ENDING = {
    "greeting": (lambda pace: dict(greeting=endless(220, pace)), dict(greeting=silent), "/",
                 504, NO_REPLY_TO % ("the greeting", FTP_TIMEOUT)),
    "USER": (lambda pace: dict(replies={"USER": endless(331, pace)}),
             dict(replies={"USER": silent}), "/", 504, NO_REPLY_TO % ("USER", FTP_TIMEOUT)),
    "PASS": (lambda pace: dict(replies=dict(PASSWORD_ASKED, PASS=endless(230, pace))),
             dict(replies=dict(PASSWORD_ASKED, PASS=silent)), "/", 504,
             NO_REPLY_TO % ("PASS", FTP_TIMEOUT)),
    "150 again and again after PASS": (
        lambda pace: dict(replies=dict(PASSWORD_ASKED, PASS=again_and_again(pace))),
        dict(replies=dict(PASSWORD_ASKED, PASS=once_then_silent)), "/", 504,
        NO_REPLY_TO % ("PASS", FTP_TIMEOUT)),
    "CWD": (lambda pace: dict(replies={"CWD": endless(250, pace)}),
            dict(replies={"CWD": silent}), "/", 504, NO_REPLY_TO % ("CWD", FTP_TIMEOUT)),
    "150 again and again after CWD": (
        lambda pace: dict(replies={"CWD": again_and_again(pace)}),
        dict(replies={"CWD": once_then_silent}), "/", 504, NO_REPLY_TO % ("CWD", FTP_TIMEOUT)),
    "LIST": (lambda pace: dict(replies={"LIST": endless(150, pace)}),
             dict(replies={"LIST": silent}), "/", 504, NO_REPLY_TO % ("LIST", FTP_TIMEOUT)),
    "LIST's final reply": (lambda pace: dict(replies={"LIST": data_then(endless(226, pace))}),
                           dict(replies={"LIST": data_then(silent)}), "/", 200,
                           "transfer failed: no final reply"),
    "150 again and again after LIST": (lambda pace: dict(replies={"LIST": again_and_again(pace)}),
                                       dict(replies={"LIST": once_then_silent}), "/", 200,
                                       "transfer failed: no final reply"),
    "150 again and again after LIST's data": (
        lambda pace: dict(replies={"LIST": data_then(again_and_again(pace))}),
        dict(replies={"LIST": data_then(silent)}), "/", 200, "transfer failed: no final reply"),
    # The data connection stays silent: a time-out as well.
    "150 again and again after RETR": (lambda pace: dict(replies={"RETR": again_and_again(pace)}),
                                       dict(replies={"RETR": once_then_silent}), "/f.txt", 504,
                                       "failed to retrieve FTP file GET %(url)s"),
    "150 again and again after RETR's data": (
        lambda pace: dict(replies={"RETR": data_then(again_and_again(pace))}),
        dict(replies={"RETR": data_then(silent)}), "/f.txt", 200,
        "transfer failed: no final reply"),
}


@pytest.fixture
def ftp_proxy_apart(workdir):
    """Starts gateways with the FTP section, each in a folder of its own,
    so that each has logs of its own."""
    started = []

    def make(name):
        folder = os.path.join(workdir, name)
        os.makedirs(folder)
        path = os.path.join(folder, "kestrivan.xml")
        with open(path, "w") as f:
            f.write(config_text(timeout=FTP_TIMEOUT,
                                extra_sections=ftp_section(timeout=FTP_TIMEOUT)))
        daemon = Daemon(folder, config=path)
        started.append(daemon)
        return daemon.start().wait_listening()

    yield make
    for daemon in started:
        daemon.stop()


def ftp_lines(proxy, port):
    """The gateway's error-log lines of the FTP exchange ("warning: ftp:
    ..."), without their time and thread, the server's port written PORT."""
    found = []
    for line in proxy.log().splitlines():
        text = re.sub(r"^\d{4} \d\d \d\d \d\d:\d\d:\d\d \[\d+\] ", "", line)
        if re.match(r"[a-z]+: ftp: ", text):
            found.append(text.replace(":%d/" % port, ":PORT/"))
    return found


@pytest.mark.parametrize("pace", list(PACES))
@pytest.mark.parametrize("case", list(NEVER_ENDING))
def test_a_reply_that_never_ends_is_given_up_as_a_silent_server_is(ftp_proxy_apart, strict,
                                                                    case, pace):
    never_ending, saying_nothing, path, status, log_line = NEVER_ENDING[case]
    good = strict(FILES)
    outcomes = {}
    # Both at once, each through a gateway of its own.
    servers = {kind: strict(FILES, **arguments)
               for kind, arguments in (("never ending", never_ending(PACES[pace])),
                                       ("saying nothing", saying_nothing))}
    proxies = {kind: ftp_proxy_apart(kind.replace(" ", "-")) for kind in servers}

    def ask(kind):
        server, proxy = servers[kind], proxies[kind]
        server.let_go = False
        url = "ftp://127.0.0.1:%d%s" % (server.port, path)
        started = time.monotonic()
        # The next request after it, to a server that works.
        result = curl(proxy, url, "ftp://127.0.0.1:%d/f.txt" % good.port)
        outcomes[kind] = (server, proxy, url, result, time.monotonic() - started)

    askers = [threading.Thread(target=ask, args=(kind,)) for kind in servers]
    for asker in askers:
        asker.start()
    for asker in askers:
        asker.join()

    lines = {}
    for kind, (server, proxy, url, result, took) in outcomes.items():
        assert took < ANSWERED_WITHIN, (kind, took)
        assert statuses(result) == [b"%d" % status, b"200"], (kind, result.stderr)
        assert result.stdout.endswith(FILES[b"f.txt"]), (kind, result.stdout[-300:])
        assert log_line % {"url": url} in proxy.log(), (kind, proxy.log()[-3000:])
        assert "invalid password" not in proxy.log(), kind
        # The session was given up: the server saw its connection closed.
        assert wait_for(lambda: server.let_go), kind
        assert [e["status"] for e in records(proxy, 2)] == ["%d" % status, "200"], kind
        lines[kind] = ftp_lines(proxy, server.port)
    # What the client is shown and what is logged do not tell the two apart
    # (but for the server's port, and the token a listing page's form holds).
    def shown(kind):
        server, result = outcomes[kind][0], outcomes[kind][3]
        page = result.stdout.replace(b"%d" % server.port, b"PORT")
        return re.sub(rb'name="token" value="[^"]*"', b'name="token"', page)

    assert shown("never ending") == shown("saying nothing")
    assert lines["never ending"] == lines["saying nothing"]


# ---------------------------------------------------------------------------
# Slow servers that keep to the rules

def paced_greeting(lines, apart, first_after=0.0):
    """A greeting of these lines, `apart` seconds between them, the first
    after `first_after` seconds."""
    def greet(session):
        time.sleep(first_after)
        for at, line in enumerate(lines):
            if at:
                time.sleep(apart)
            session.control.sendall(line.encode() + b"\r\n")
    return greet


def paced(lines, apart, first_after=0.0):
    """A reply to a command, sent as paced_greeting sends a greeting."""
    greet = paced_greeting(lines, apart, first_after)
    return lambda session, argument: greet(session)


def cwd(session, argument):
    return "250" if argument.rstrip("/") == "" else "550"


def paced_cwd(apart, first_after=0.0):
    """CWD's reply as a multi-line reply of four lines."""
    def answer(session, argument):
        code = cwd(session, argument)
        paced([code + "-Changing.", " still", " still", code + " Done."], apart,
              first_after)(session, argument)
    return answer


SLOW_BUT_LEGAL = {
    "multi-line greeting, a line every half second": dict(
        greeting=paced_greeting(["220-Welcome.", " It is", " a slow", "220 server."], 0.5)),
    "multi-line CWD reply, a line every half second": dict(replies={"CWD": paced_cwd(0.5)}),
    # Whole within the time-out of its first byte, not of the command.
    "multi-line CWD reply that begins late": dict(replies={"CWD": paced_cwd(1.0, 3.0)}),
    "a preliminary greeting, the final one 3 s later": dict(
        greeting=paced_greeting(["120 Ready in a moment.", "220 Ready."], 3.0)),
    "a preliminary reply to CWD, the final one 3 s later": dict(
        replies={"CWD": lambda session, argument: paced(
            ["150 Looking.", cwd(session, argument) + " Done."], 3.0)(session, argument)}),
}


@pytest.mark.parametrize("case", list(SLOW_BUT_LEGAL))
def test_a_slow_server_that_keeps_to_the_rules_is_served(proxy_factory, strict, case):
    server = strict(FILES, **SLOW_BUT_LEGAL[case])
    proxy = proxy_factory(timeout=TIMEOUT, extra_sections=ftp_section())
    base = "ftp://127.0.0.1:%d" % server.port
    page = curl(proxy, base + "/")
    assert statuses(page) == [b"200"], page.stderr
    assert b'value="g.txt"' in page.stdout and b"incomplete" not in page.stdout
    served = curl(proxy, base + "/f.txt")
    assert statuses(served) == [b"200"], served.stderr
    assert served.stdout == FILES[b"f.txt"]
    assert "failed" not in "\n".join(ftp_lines(proxy, server.port)), proxy.log()[-2000:]
    assert server.early == []
