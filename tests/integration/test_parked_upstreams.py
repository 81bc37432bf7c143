"""Upstream connections parked in the server pool - an HTTP origin's
kept-alive connection, an FTP server's logged-in session - that receive
anything while parked, through the real daemon: bytes no request asked for,
poured out or a line a second, or their server's close. Each is let go by
the pool's next clean (every 10 seconds), with the pool time-out far longer
than the wait; a quiet one parked beside it is kept, and serves the next
request."""
import os
import socket
import threading

import pytest

from conftest import WAIT_BOUND, HttpReader, config_text, wait_for
from loopback_peer import LoopbackPeer
from test_ftp import curl, ftp_section, statuses
from test_ftp_control_turns import FILES, strict  # noqa: F401 (fixture)
from test_ftp_endless_replies import HOLD, poured_until_closed, start_pouring
from test_slow_headers import peer_closed

# Far beyond any wait here: a session let go must have been let go by a
# clean for what it received, not for its age.
POOL_TIMEOUT = 3600
# How often the pool is cleaned, and the most a disturbed session may stay.
CLEAN_EVERY = 10
LET_GO_WITHIN = CLEAN_EVERY + WAIT_BOUND
assert LET_GO_WITHIN < HOLD < POOL_TIMEOUT

# How a parked connection is disturbed -> (the bytes sent, their pace: None
# without pause), or None for the server's close.
DISTURBANCES = {
    "bytes poured out": (b"226 Transfer complete.\r\n", None),
    "a line a second": (b"226 Transfer complete.\r\n", 1.0),
    "the server's close": None,
}


def disturbed_until_let_go(sock, how):
    """Disturbs the connection as DISTURBANCES says; True when the proxy
    then closed it within LET_GO_WITHIN seconds (HOLD for bytes, which
    their pourer bounds). The close ends the server's sending: the proxy
    reads its end as it would a whole close, and its own close still
    shows here."""
    if DISTURBANCES[how] is None:
        sock.shutdown(socket.SHUT_WR)
        return peer_closed(sock, LET_GO_WITHIN)
    line, pace = DISTURBANCES[how]
    return poured_until_closed(start_pouring(sock, line, pace))


def long_pool_proxy(daemon_factory, workdir, **settings):
    """A daemon started on config_text(**settings) with the pool time-out
    POOL_TIMEOUT: a parked connection it lets go within a test was let go
    for what it received."""
    text = config_text(**settings)
    assert "<pooltimeout>60</pooltimeout>" in text
    path = os.path.join(workdir, "kestrivan-pool-%d.xml" % len(os.listdir(workdir)))
    with open(path, "w") as f:
        f.write(text.replace("<pooltimeout>60</pooltimeout>",
                             "<pooltimeout>%d</pooltimeout>" % POOL_TIMEOUT))
    return daemon_factory(config=path).start().wait_listening()


@pytest.fixture
def pool_proxy(daemon_factory, workdir):
    """A daemon with the FTP section and the pool time-out POOL_TIMEOUT,
    which waits as long for a client's further request."""
    return long_pool_proxy(daemon_factory, workdir, extra_sections=ftp_section(),
                           keepalivetimeout=POOL_TIMEOUT)


ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: no-store\r\n\r\nhello"


class KeptAliveOrigin(LoopbackPeer):
    """An HTTP origin that keeps its connections and answers every GET with
    ANSWER. With `how` set, it answers one request per connection and then
    waits for `disturb` (set by the test once its client has the answer)
    before it disturbs that connection; `let_go` notes for each whether the
    proxy then closed it in time."""

    def __init__(self, how=None):
        self.how = how
        self.disturb = threading.Event()
        self.let_go = []
        self.requests = 0
        LoopbackPeer.__init__(self)

    def handle(self, client):
        client.settimeout(HOLD)
        with client:
            received = b""
            try:
                while True:
                    while b"\r\n\r\n" not in received:
                        piece = client.recv(65536)
                        if not piece:
                            return
                        received += piece
                    _, _, received = received.partition(b"\r\n\r\n")
                    self.requests += 1
                    client.sendall(ANSWER)
                    if self.how is not None:
                        break
            except OSError:
                return
            if not self.disturb.wait(HOLD):
                self.let_go.append(False)
                return
            self.let_go.append(disturbed_until_let_go(client, self.how))


def get(client, port):
    """Asks the proxy for the origin's page on an open client connection."""
    client.sendall(b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                   % (port, port))
    answer = HttpReader(client).response()
    assert answer is not None and answer[0].startswith("HTTP/1.1 200 "), answer
    assert answer[2] == b"hello"


@pytest.mark.parametrize("how", list(DISTURBANCES))
def test_a_parked_http_connection_that_hears_anything_is_let_go_at_the_next_clean(pool_proxy,
                                                                                   how):
    quiet, disturbed = KeptAliveOrigin(), KeptAliveOrigin(how)
    try:
        # The quiet origin's client stays: its next request finds the
        # upstream connection kept for it, or parked in the pool.
        with pool_proxy.connect() as staying:
            get(staying, quiet.port)
            with pool_proxy.connect() as leaving:
                get(leaving, disturbed.port)
            # The client has its whole answer: nothing more is read for
            # that request, and what comes now comes to a parked connection.
            disturbed.disturb.set()
            assert wait_for(lambda: disturbed.let_go, HOLD + WAIT_BOUND), "never disturbed"
            assert disturbed.let_go == [True], "kept past the clean"
            # The quiet one, parked through that clean, serves again.
            get(staying, quiet.port)
        assert (quiet.connections, quiet.requests) == (1, 2)
        assert disturbed.connections == 1
    finally:
        quiet.stop()
        disturbed.stop()
    assert pool_proxy.running()


def disturbed_after_retr(how):
    """RETR's transfer, then, once `server.disturb` is set, the session
    disturbed; `server.let_go` notes whether the proxy closed it in time."""
    def answer(session, argument):
        server = session.server
        session.transfer(server.files[argument.rsplit("/", 1)[-1].encode()])
        if not server.disturb.wait(HOLD):
            server.let_go.append(False)
            return "close"
        server.let_go.append(disturbed_until_let_go(session.control, how))
        return "close"
    return answer


@pytest.mark.parametrize("how", list(DISTURBANCES))
def test_a_parked_ftp_session_that_hears_anything_is_let_go_at_the_next_clean(pool_proxy,
                                                                               strict, how):
    quiet = strict(FILES)
    disturbed = strict(FILES, replies={"RETR": disturbed_after_retr(how)})
    disturbed.disturb = threading.Event()
    disturbed.let_go = []
    quiet_url = "ftp://127.0.0.1:%d/f.txt" % quiet.port
    assert curl(pool_proxy, quiet_url).stdout == FILES[b"f.txt"]
    fetched = curl(pool_proxy, "ftp://127.0.0.1:%d/f.txt" % disturbed.port)
    assert statuses(fetched) == [b"200"] and fetched.stdout == FILES[b"f.txt"]
    # The gateway parks a session before its client has the answer's last
    # byte: the session is parked now.
    disturbed.disturb.set()
    assert wait_for(lambda: disturbed.let_go, HOLD + WAIT_BOUND), "never disturbed"
    assert disturbed.let_go == [True], "kept past the clean"
    # The quiet session, parked through that clean, serves the next request.
    assert curl(pool_proxy, quiet_url).stdout == FILES[b"f.txt"]
    assert [c for c in quiet.commands if c.startswith("USER")] == ["USER anonymous"]
    assert quiet.connections == 1
    assert pool_proxy.running()
