"""The orderly stop (SIGTERM) and the records of the requests it meets.

Under load (thousands of requests a second through nginx, many clients):
every request whose answer a client received whole before the daemon ended
has its record in the native access log, and every request in the extended
log is in the native one; round after round, since what is lost is what
lands in the last milliseconds. One by one: a request being served when
the stop comes runs on for the grace and is then cut, visibly, with its
record; a request that comes on a kept-alive connection after the stop
began is not answered, and leaves no record; a download cut by the stop
is recorded as far as its client got it."""
import gzip
import multiprocessing
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import (ACCESS_ALL, WAIT_BOUND, Daemon, HttpReader, config_text, fixed_answer,
                      free_port, read_text, wait_for)
from nginx_origin import running_nginx
from test_answer_framing import Answer
from test_cache import cache_section
from test_request_road import parse_native
from test_signals import origin_factory, trickle_under_way, trickling_answer  # noqa: F401

CLIENTS = 8
ROUNDS = 3
# Answers received whole before the stop comes, whatever the machine's pace:
# the stop then meets the clients in full swing, and the access-log
# writer's batches going on.
LOAD_ANSWERS = 500
# A daemon that has not given the clients that many answers within this
# long has stalled.
LOAD_BOUND = 120.0
# Load runs this long at most, whatever happens to the daemon.
CLIENT_BOUND = LOAD_BOUND + 60.0

NATIVE_URL = re.compile(r"^\d+\.\d{3} \d+ \S+ \S+ \d+ GET (http://\S+) ", re.M)
EXTENDED_URL = re.compile(r'^"[^"]*" \d+ \S+ "[^"]*" "\d+" \[[^]]+\] "GET (http://\S+)" ', re.M)


def client(proxy_port, origin_port, number, received_path, started):
    """Asks for URLs of its own over one kept-alive connection after the
    other, and notes each URL once its answer is whole, until the daemon
    stops answering."""
    deadline = time.monotonic() + CLIENT_BOUND
    fd = os.open(received_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    sequence = 0
    try:
        while time.monotonic() < deadline:
            try:
                connection = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
            except OSError:
                return  # the listener is closed: the daemon is stopping
            with connection:
                reader = HttpReader(connection)
                while time.monotonic() < deadline:
                    url = "http://127.0.0.1:%d/c%d-%d" % (origin_port, number, sequence)
                    sequence += 1
                    try:
                        connection.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                           % url.encode())
                        answer = reader.response()
                    except OSError:
                        break
                    if answer is None:
                        break
                    status, headers, body = answer
                    if status != "HTTP/1.1 200 OK" or len(body) != 3:
                        break  # not whole (a cut body comes short)
                    os.write(fd, (url + "\n").encode())
                    started.set()
                    if headers.get("connection", "").lower() == "close":
                        break
    finally:
        os.close(fd)


def test_every_answer_received_before_the_end_has_its_records(workdir):
    origin_port = free_port()
    with running_nginx(workdir, origin_port, """
        listen 127.0.0.1:%d;
        location / { return 200 "ok\\n"; }
""" % origin_port, http_extra="keepalive_requests 1000000; access_log off;"):
        config = os.path.join(workdir, "kestrivan.xml")
        with open(config, "w") as f:
            f.write(config_text(rights=ACCESS_ALL))
        context = multiprocessing.get_context("fork")
        for round_number in range(ROUNDS):
            folder = os.path.join(workdir, "round-%d" % round_number)
            os.makedirs(folder)
            d = Daemon(folder, config=config)
            d.start().wait_listening()
            started = context.Event()
            paths = [os.path.join(folder, "received-%d" % n) for n in range(CLIENTS)]
            clients = [context.Process(target=client,
                                       args=(d.port, origin_port, n, paths[n], started))
                       for n in range(CLIENTS)]
            try:
                for process in clients:
                    process.start()
                assert started.wait(30)

                def answers():
                    return sum(read_text(path).count("\n") for path in paths)
                assert wait_for(lambda: answers() >= LOAD_ANSWERS, LOAD_BOUND), \
                    "hardly any load: %d answers" % answers()
                d.signal(signal.SIGTERM)
                assert d.wait() == 0
            finally:
                for process in clients:
                    process.join(CLIENT_BOUND + 10)
                    if process.is_alive():
                        process.kill()
                d.stop()
            received = set()
            for path in paths:
                received.update(read_text(path).split())
            native = NATIVE_URL.findall(read_text(d.access_log))
            extended = EXTENDED_URL.findall(read_text(d.extended_log))
            assert len(received) > 100, "hardly any load: %d answers" % len(received)
            missing = received - set(native)
            assert not missing, ("round %d: %d of %d answers received have no native record, "
                                 "such as %s" % (round_number, len(missing), len(received),
                                                 sorted(missing)[:5]))
            beyond = set(extended) - set(native)
            assert not beyond, ("round %d: %d extended records have no native one, such as %s"
                                % (round_number, len(beyond), sorted(beyond)[:5]))
            assert len(native) == len(set(native))
            assert "Recieved TERM Signal to EXIT" in d.log()


def test_a_request_outlasting_the_grace_is_cut_and_one_after_the_stop_not_taken(
        daemon_factory, origin_factory):
    slow = origin_factory(trickling_answer)
    quick = origin_factory(fixed_answer())
    d = daemon_factory().start().wait_listening()
    kept = d.connect()
    kept_reader = HttpReader(kept)
    kept.sendall(b"GET http://127.0.0.1:%d/first HTTP/1.1\r\nHost: x\r\n\r\n" % quick.port)
    assert kept_reader.response()[::2] == ("HTTP/1.1 200 OK", b"origin body\n")
    with d.connect() as client:
        received = trickle_under_way(
            client, b"GET http://127.0.0.1:%d/long HTTP/1.1\r\nHost: x\r\n\r\n" % slow.port)
        d.signal(signal.SIGTERM)
        assert wait_for(lambda: "Recieved TERM Signal to EXIT" in d.log())
        # Taken by no worker: the kept-alive connection is closed unanswered.
        kept.sendall(b"GET http://127.0.0.1:%d/second HTTP/1.1\r\nHost: x\r\n\r\n" % quick.port)
        kept.settimeout(WAIT_BOUND)
        try:
            assert kept_reader.response() is None
        except ConnectionResetError:
            pass
        kept.close()
        # The long answer, under way, is cut once the grace is over.
        answer = Answer(client, pending=received)
        assert answer.framing == "chunked" and answer.end in ("short", "reset")
    assert d.wait() == 0
    assert "advice: stop: 1 requests still served after 3000 ms were cut" in d.log()
    native = read_text(d.access_log)
    assert native.count(" GET http://127.0.0.1:%d/first " % quick.port) == 1
    assert native.count(" GET http://127.0.0.1:%d/long " % slow.port) == 1, native
    assert "/second " not in native
    extended = read_text(d.extended_log)
    assert extended.count("/long\"") == 1 and "/second" not in extended


def nothing_sent(d, origin):
    """A connection whose client has sent nothing yet (a browser's spare)."""
    return d.connect()


def idle_after_an_answer(d, origin):
    """A kept-alive connection idle after its answer."""
    client = d.connect()
    client.sendall(b"GET http://127.0.0.1:%d/first HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
    assert HttpReader(client).response()[0] == "HTTP/1.1 200 OK"
    return client


def header_under_way(d, origin):
    """A request whose header has not come whole."""
    client = d.connect()
    client.sendall(b"GET http://127.0.0.1:%d/half HTTP/1.1\r\nHost: x\r\n" % origin.port)
    return client


@pytest.mark.parametrize("idle", [nothing_sent, idle_after_an_answer, header_under_way],
                         ids=["nothing-sent", "idle-after-an-answer", "header-under-way"])
def test_a_connection_with_no_request_in_flight_neither_holds_up_the_stop_nor_is_cut(
        daemon_factory, origin_factory, idle):
    quick = origin_factory(fixed_answer())
    d = daemon_factory().start().wait_listening()
    client = idle(d, quick)
    with client:
        # A worker has it, waiting for its request.
        assert wait_for(lambda: "allowed connect from" in d.log()), d.log()
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
        # Nothing was being served: nothing was waited for, nothing cut.
        assert "Recieved TERM Signal to EXIT" in d.log()
        assert "advice: stop: " not in d.log(), d.log()
        # The client gets no answer; its connection ends with the process.
        client.settimeout(WAIT_BOUND)
        try:
            assert client.recv(65536) == b""
        except ConnectionResetError:
            pass
    assert "/half" not in read_text(d.access_log)


def test_a_download_its_client_left_is_waited_for_and_no_other_socket_is_cut(
        proxy_factory, origin_factory):
    # The client's buffer wait ends: it has the "Download in progress" page
    # and its connection is closed, while the download goes on into the
    # cache. Its socket's number is free for the next connections.
    body = gzip.compress(os.urandom(200000))
    origin_done = threading.Event()

    def trickle(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Encoding", "gzip")
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Cache-Control", "max-age=600")
        handler.end_headers()
        sent = 1000
        try:
            handler.wfile.write(body[:sent])
            handler.wfile.flush()
            while not origin_done.wait(0.25) and sent < len(body) - 100:
                handler.wfile.write(body[sent:sent + 100])
                handler.wfile.flush()
                sent += 100
        except OSError:
            pass

    slow = origin_factory(trickle)
    quick = origin_factory(fixed_answer())
    d = proxy_factory(extra_sections=cache_section(), bufferwait=1)
    others = []
    try:
        with d.connect() as client:
            client.sendall(b"GET http://127.0.0.1:%d/slow HTTP/1.1\r\nHost: x\r\n\r\n"
                           % slow.port)
            reader = HttpReader(client)
            status, _, page = reader.response()
            assert status == "HTTP/1.1 200 OK" and b"Download in progress" in page, page[:300]
            assert reader.closed()
        # Clients between requests, idle on kept-alive connections, one of
        # them on the number the left client's socket had.
        for _ in range(4):
            other = d.connect()
            other.sendall(b"GET http://127.0.0.1:%d/quick HTTP/1.1\r\nHost: x\r\n\r\n"
                          % quick.port)
            assert HttpReader(other).response()[0] == "HTTP/1.1 200 OK"
            others.append(other)
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
        # The download was waited for, then left to the end of the process:
        # it had no client socket left to cut.
        assert "advice: stop: 0 requests still served after 3000 ms were cut" in d.log(), d.log()
        # The idle clients' connections end with the process, closed, not
        # reset as a request being cut would be.
        for other in others:
            other.settimeout(WAIT_BOUND)
            assert other.recv(65536) == b""
    finally:
        origin_done.set()
        for other in others:
            other.close()


# A download under way at about 100 KB/s when the stop comes - its client
# reading at that pace, or its origin sending at it - is cut at the end of
# the grace, and its record counts what the client can have received: what
# had gone out to it at the cut. The client reads on to the end of its
# connection (at full speed once the daemon has ended) and never gets more
# than its record; on loopback, where nothing is lost on the way, it gets
# all of it, but for what the worker may have handed over in the instant
# between the look at its connection and the reset (a piece at most).
PACE_BYTES, PACE_SECONDS = 10000, 0.1
PIECE_MOST = 65536
STOP_DOWNLOAD = 50 * 1000 * 1000


def paced_answer(origin_paced):
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(STOP_DOWNLOAD))
        handler.end_headers()
        try:
            if origin_paced:
                for _ in range(STOP_DOWNLOAD // PACE_BYTES):
                    handler.wfile.write(b"x" * PACE_BYTES)
                    handler.wfile.flush()
                    time.sleep(PACE_SECONDS)
            else:
                for _ in range(STOP_DOWNLOAD // 1000000):
                    handler.wfile.write(b"x" * 1000000)
        except OSError:
            pass
    return answer


@pytest.mark.parametrize("paced", ["client", "origin"])
def test_a_download_cut_by_the_stop_is_recorded_as_far_as_its_client_got(daemon_factory,
                                                                          origin_factory, paced):
    origin = origin_factory(paced_answer(paced == "origin"))
    d = daemon_factory().start().wait_listening()
    url = "http://127.0.0.1:%d/download" % origin.port
    client = socket.create_connection(("127.0.0.1", d.port), timeout=WAIT_BOUND)
    # A small window: what the client has not read stays with the daemon.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    received = bytearray()
    ended = threading.Event()
    stopped = threading.Event()

    def read():
        try:
            while True:
                piece = client.recv(PACE_BYTES if not stopped.is_set() else 1 << 20)
                if not piece:
                    return
                received.extend(piece)
                if paced == "client" and not stopped.is_set():
                    time.sleep(PACE_SECONDS)
        except (ConnectionResetError, socket.timeout):
            return
        finally:
            ended.set()

    def body_received():
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        return len(body) if _ else 0

    with client:
        client.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode())
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            assert wait_for(lambda: body_received() >= 100000), bytes(received[:300])
            d.signal(signal.SIGTERM)
            assert d.wait() == 0
        finally:
            stopped.set()
        assert ended.wait(WAIT_BOUND)
    assert "advice: stop: 1 requests still served after 3000 ms were cut" in d.log()
    records = [parse_native(line) for line in read_text(d.access_log).splitlines()
               if " %s " % url in line]
    assert len(records) == 1, read_text(d.access_log)
    size, got = int(records[0]["size"]), body_received()
    assert 100000 <= got < STOP_DOWNLOAD
    assert got <= size <= got + PIECE_MOST, (size, got)
