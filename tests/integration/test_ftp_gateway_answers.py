"""What the FTP gateway tells the client about what the server did: a server
that fails a command - closes, answers with a line that is no reply or with
a refusal, or says nothing in time - is answered as a failed server, and
only its "no such file" as a missing one, with a log line saying what came
(a scripted server); methods it
does not carry out get 501 with nothing sent to the server (vsftpd and
pyftpdlib), listings keep their readable lines around unreadable ones and
say when they came cut short (a scripted server), a listing without end is
answered at its bound, in time from its first byte or in size, and frees
its worker as soon as its client has gone (a scripted server), names show
in their own charset in Chromium (vsftpd), and an action the server refuses
shows its reply on the listing page (vsftpd, and a scripted server for a
reply holding markup)."""
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest
from selenium.webdriver.common.by import By

from browser import chromium  # noqa: F401 (pytest fixture)
from conftest import ScriptedHTTPServer, free_port, read_text, wait_for
from test_ftp import (COMMON, curl, ftp_proxy, ftp_section, listing_token,  # noqa: F401
                      page_names, post_form, pyftpd, records, scripted, statuses, vsftpd)
from test_ftp_control_turns import FILES, strict  # noqa: F401 (fixture)
from test_ftp_endless_replies import HOLD, poured_until_closed, start_pouring
from test_request_road import native_lines
from test_slow_headers import peer_closed


def hello_unchanged(root):
    with open(os.path.join(root, "hello.txt"), "rb") as f:
        return f.read() == b"hello over ftp\n"


def sessions(server_log):
    """FTP sessions pyftpdlib has opened so far."""
    return read_text(server_log).count("FTP session opened")


# How a server fails a command -> what it does in place of the reply.
def says(line):
    def answer(session, argument):
        session.control.sendall(line)
    return answer


def closes(session, argument):
    return "close"


def silent(session, argument):
    """Says nothing more until the client closes the connection."""
    peer_closed(session.control, HOLD)
    return "close"


FAILINGS = {
    "close": closes,
    "garbage": says(b"garbage, no reply at all\r\n"),
    "NUL line": says(b"\x00\xff garbage\r\n"),
    "time-out": silent,
    "550": says(b"550 No such file.\r\n"),
    "4xx": says(b"421 busy \x00after-nul tail\r\n"),
}
REPLY_TIMEOUT = 3
# The gateway's line saying what came ({command}, the one failed; a NUL is
# escaped, the byte 0xFF, no text, reads back as U+FFFD).
SAID = {
    "close": "ftp: [IP:127.0.0.1] connection lost awaiting the reply to {command}\n",
    "garbage": "ftp: [IP:127.0.0.1] a line that is no reply came in answer to {command}: "
               "garbage, no reply at all\n",
    "NUL line": "ftp: [IP:127.0.0.1] a line that is no reply came in answer to {command}: "
                "\\x00\ufffd garbage\n",
    "time-out": "ftp: [IP:127.0.0.1] no reply to {command} within %d seconds: GET {url}\n"
                % REPLY_TIMEOUT,
    "550": "ftp: [IP:127.0.0.1] server refused {command}: 550 No such file.\n",
    "4xx": "ftp: [IP:127.0.0.1] server refused {command}: 421 busy \\x00after-nul tail\n",
}
# The command that fails, as a request meets it -> (the command, the path
# asked for, the status each failing gets). Only the server's "no such
# file" to RETR, or to the CWD of the file's directory, is a missing file;
# a refused LIST leaves a file unsized but served, and a refused PASV no
# data connection to make.
FAILED_COMMANDS = {
    "RETR": ("RETR", "/f.txt", dict(zip(FAILINGS, (503, 502, 502, 504, 404, 502)))),
    "LIST of a directory": ("LIST", "/", dict(zip(FAILINGS, (503, 502, 502, 504, 502, 502)))),
    "LIST of a file's directory": ("LIST", "/f.txt",
                                   dict(zip(FAILINGS, (503, 200, 200, 504, 200, 200)))),
    "CWD": ("CWD", "/f.txt", dict(zip(FAILINGS, (503, 502, 502, 504, 404, 502)))),
    "PASV": ("PASV", "/f.txt", dict(zip(FAILINGS, (503, 502, 502, 504, 503, 503)))),
}


@pytest.mark.parametrize("failed", list(FAILED_COMMANDS))
def test_a_server_that_fails_a_command_is_answered_as_a_failed_server(proxy_factory, strict,
                                                                     failed):
    command, path, answered = FAILED_COMMANDS[failed]
    proxy = proxy_factory(extra_sections=ftp_section(timeout=REPLY_TIMEOUT))
    for number, (failing, behaviour) in enumerate(FAILINGS.items(), 1):
        server = strict(FILES, replies={command: behaviour})
        url = "ftp://127.0.0.1:%d%s" % (server.port, path)
        result = curl(proxy, url)
        status = answered[failing]
        assert statuses(result) == [b"%d" % status], (failing, result.stderr)
        assert records(proxy, number)[-1]["status"] == "%d" % status, failing
        if status == 200:
            assert result.stdout == FILES[b"f.txt"], failing
        if failing == "550" and command == "CWD":
            said = "ftp: [IP:127.0.0.1] file not found GET %s\n" % url
        else:
            said = SAID[failing].format(command=command, url=url)
        assert said in proxy.log(), (failing, said, proxy.log()[-3000:])
        if command == "RETR" and status != 504:
            assert "failed to retrieve FTP file GET %s\n" % url in proxy.log(), failing


# Methods the gateway does not carry out, as curl sends them.
REFUSED_METHODS = [
    ("PUT", ["-T", "-", "-H", "Expect:"]),
    ("DELETE", ["-X", "DELETE"]),
    ("OPTIONS", ["-X", "OPTIONS"]),
    ("PATCH", ["-X", "PATCH", "--data-binary", "x"]),
    ("get", ["-X", "get"]),  # methods are case-sensitive
]


@pytest.mark.parametrize("server", ["vsftpd", "pyftpdlib"])
def test_methods_the_gateway_does_not_carry_out_get_501(ftp_proxy, request, server):
    peer = request.getfixturevalue("vsftpd" if server == "vsftpd" else "pyftpd")
    proxy = ftp_proxy()
    url = peer["base"] + "/hello.txt"
    opened = sessions(peer["log"]) if server == "pyftpdlib" else None
    for number, (method, arguments) in enumerate(REFUSED_METHODS, 1):
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
             "-D", "/dev/stderr", "-o", "-"] + arguments + [url],
            input=b"replaced content\n", capture_output=True, timeout=30)
        assert statuses(result) == [b"501"], (method, result.stderr)
        assert b"hello over ftp" not in result.stdout, method
        assert hello_unchanged(peer["root"]), method
        entry = records(proxy, number)[-1]
        assert (entry["status"], entry["method"], entry["peer"]) == ("501", method, "kestrivan")
        assert "ftp: [IP:127.0.0.1] method %s not implemented for ftp://" % method \
            in proxy.log()
    if opened is not None:
        # Nothing reached the server: not even a session was opened.
        assert sessions(peer["log"]) == opened, read_text(peer["log"])
        assert "STOR" not in read_text(peer["log"]) and "DELE" not in read_text(peer["log"])

    # What it does carry out still works: GET, HEAD, and the listing form's
    # POST to a directory; a POST to a file has nothing to take it.
    got = curl(proxy, url)
    assert statuses(got) == [b"200"] and got.stdout == b"hello over ftp\n"
    head = curl(proxy, url, extra=["-I"])
    assert statuses(head) == [b"200"] and b"Content-Length: 15\r\n" in head.stderr
    status, page = post_form(proxy, peer["base"] + "/", {"order": "ascending", "field": "name"})
    assert status == 200 and b"hello.txt</a>" in page
    status, page = post_form(proxy, url, {"x": "1"})
    assert status == 501 and b"hello over ftp" not in page
    assert hello_unchanged(peer["root"])


# A listing whose readable lines stand among lines the gateway cannot read:
# a server message first, DOS-style lines, a line whose size is no number.
MIXED_LISTING = (b"ls: some entries could not be read\r\n"
                 b"01-15-24  10:30AM       <DIR>          dosdir\r\n"
                 b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 first.txt\r\n"
                 b"01-15-24  10:31AM                 4321 dos file.txt\r\n"
                 b"-rw-r--r--    1 owner    group        many Jan 02  2020 bad size.txt\r\n"
                 b"drwxr-xr-x    2 owner    group        4096 Mar 03 12:30 sub\r\n"
                 b"-rw-r--r--    1 owner    group           7 Feb 03  2021 last file.txt\r\n")


def test_a_listing_with_unreadable_lines_shows_its_readable_entries(ftp_proxy, scripted):
    server = scripted(COMMON, data=MIXED_LISTING)
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    assert page_names(result.stdout) == [b"first.txt", b"sub/", b"last file.txt"]
    for line in ("ls: some entries could not be read", "01-15-24  10:30AM       <DIR>          dosdir",
                 "01-15-24  10:31AM                 4321 dos file.txt",
                 "-rw-r--r--    1 owner    group        many Jan 02  2020 bad size.txt"):
        assert "FTP: unparsable ftp dir entry: %s" % line in proxy.log()
    # A file of that directory is still found in it, with its size.
    sized = curl(proxy, "ftp://127.0.0.1:%d/first.txt" % server.port)
    assert b"Content-Length: 1234\r\n" in sized.stderr, sized.stderr


# Listings that do not arrive whole: the page shows what came, less a last
# line nothing ended (its name may be cut), and says why it is incomplete.
# id -> (bytes sent, the data connection reset, the final reply or None to
# end the session, the names shown, the note shown or None).
TWO_LINES = (b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 first.txt\r\n"
             b"-rw-r--r--    1 owner    group        4321 Jan 02  2020 second file.txt\r\n")
CUT_IN_NAME = TWO_LINES[:TWO_LINES.index(b"second") + 8]  # "... second f"
CUT_LISTINGS = {
    "426-in-a-name": (CUT_IN_NAME, False, "426 Transfer aborted\r\n", [b"first.txt"],
                      "426 Transfer aborted"),
    "no-final-reply": (CUT_IN_NAME, False, None, [b"first.txt"], "no final reply"),
    "data-reset": (CUT_IN_NAME, True, "226 done\r\n", [b"first.txt"], "data connection lost"),
    "451-after-all": (TWO_LINES, False, "451 local error\r\n",
                      [b"first.txt", b"second file.txt"], "451 local error"),
    # Whole: a last line without its line end is a line.
    "226-no-last-line-end": (TWO_LINES[:-2], False, "226 done\r\n",
                             [b"first.txt", b"second file.txt"], None),
}


def cut_listing(sent, reset, final):
    def listing(control, data_listener):
        control.sendall(b"150 here it comes\r\n")
        data, _ = data_listener.accept()
        data.sendall(sent)
        if reset:
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        if final is None:
            return "close"
        control.sendall(final.encode())
        return None
    return listing


def test_a_listing_cut_short_shows_what_came_and_says_so(ftp_proxy, scripted):
    proxy = ftp_proxy()
    for name, (sent, reset, final, names, note) in CUT_LISTINGS.items():
        server = scripted(COMMON, listing=cut_listing(sent, reset, final))
        result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
        assert statuses(result) == [b"200"], (name, result.stderr)
        assert page_names(result.stdout) == names, name
        shown = re.findall(rb"The listing is incomplete: ([^<]*)<", result.stdout)
        assert shown == ([note.encode()] if note else []), (name, shown)
    # A listing larger than the download buffer stops there, and says so.
    line = b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 file%06d.txt\r\n"
    big = b"".join(line % number for number in range(20000))
    server = scripted(COMMON, listing=cut_listing(big, False, "226 done\r\n"))
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    names = page_names(result.stdout)
    assert 0 < len(names) < 20000 and names == [b"file%06d.txt" % n for n in range(len(names))]
    assert re.search(rb"The listing is incomplete: listing larger than \d+ bytes<", result.stdout)
    assert proxy.running()


# A listing without end: its lines again and again, a while apart or without
# pause, until the gateway closes the data connection.
ENDLESS_LINE = b"-rw-r--r--    1 owner    group           5 Jan 02  2020 first.txt\r\n"
LISTING_TIMEOUT = 3


def endless_listing(pace, began, closed):
    """LIST's data without end at `pace` (None: without pause); notes in
    `began` that it began, and in `closed` whether the gateway closed the
    data connection, which is answered with 426 as a server does."""
    def listing(control, data_listener):
        control.sendall(b"150 here it comes\r\n")
        data, _ = data_listener.accept()
        began.append(time.monotonic())
        closed.append(poured_until_closed(start_pouring(data, ENDLESS_LINE, pace)))
        data.close()
        control.sendall(b"426 Connection closed; transfer aborted.\r\n")
    return listing


# What is asked -> (its path, what the answer holds but for the page's
# note, the size the answer gives).
ASKED = {"the directory's page": ("/", b'value="first.txt"', None),
         "a file of it": ("/first.txt", b"hello", b"5")}
# How the listing comes -> (its pace, the note of the page and the end of
# the log line that say why it was cut, whether the time bound cut it).
ENDLESS_PACES = {
    "trickled": (0.5, "listing not whole within %d seconds" % LISTING_TIMEOUT,
                 "not whole within %d seconds" % LISTING_TIMEOUT, True),
    "flooded": (None, None, None, False),
}


@pytest.mark.parametrize("pace", list(ENDLESS_PACES))
@pytest.mark.parametrize("asked", list(ASKED))
def test_a_listing_without_end_is_answered_at_its_bound(proxy_factory, scripted, asked, pace):
    """Whole within the FTP time-out of its first byte, and at most the
    download buffer for the page (16 MiB for a file's size and date): at a
    bound the page shows what came and says so; the file goes out, sized
    by the entry that came. The session stays in step."""
    path, holds, size = ASKED[asked]
    seconds, note, logged, by_time = ENDLESS_PACES[pace]
    if not by_time:
        most = 1048576 if path == "/" else 16 << 20
        note = "listing larger than %d bytes" % most
        logged = ("larger than the download buffer (1048576 bytes)" if path == "/"
                  else "larger than 16777216 bytes")
    began, closed = [], []
    server = scripted(COMMON, listing=endless_listing(seconds, began, closed), file_data=b"hello")
    proxy = proxy_factory(extra_sections=ftp_section(timeout=LISTING_TIMEOUT))
    url = "ftp://127.0.0.1:%d%s" % (server.port, path)
    result = curl(proxy, url)
    answered = time.monotonic()
    assert statuses(result) == [b"200"], result.stderr
    assert holds in result.stdout, result.stdout[-500:]
    if path == "/":
        shown = re.findall(rb"The listing is incomplete: ([^<]*)<", result.stdout)
        assert shown == [note.encode()], shown
    else:
        assert result.stdout == b"hello"
        assert re.findall(rb"^Content-Length: (\d+)\r$", result.stderr, re.M) == [size]
    # The answer came at the bound: the time-out after the listing's first
    # byte (less than it for the size).
    took = answered - began[0]
    if by_time:
        assert LISTING_TIMEOUT - 0.1 < took < LISTING_TIMEOUT + 2, took
    else:
        assert took < LISTING_TIMEOUT, took
    assert wait_for(lambda: closed == [True]), closed
    assert "ftp: [IP:127.0.0.1] listing cut: %s %s\n" % (logged, url) in proxy.log()
    assert records(proxy, 1)[-1]["status"] == "200"
    # The server's 426 to the listing broken off was read: the session, in
    # step, serves the next request.
    if path == "/first.txt":
        assert curl(proxy, url).stdout == b"hello"
        assert [c for c in server.commands if c.startswith("USER")] == ["USER anonymous"]


def daemon_threads(proxy):
    """The ids of the daemon's threads now."""
    return set(os.listdir("/proc/%d/task" % proxy.pid))


def daemon_connections(proxy):
    """The daemon's TCP connections (its listeners left out), as (local
    port, remote port) pairs: its socket descriptors found in its own view
    of the connection tables."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % proxy.pid):
        try:
            found = re.match(r"socket:\[(\d+)\]$", os.readlink("/proc/%d/fd/%s" % (proxy.pid, fd)))
        except OSError:
            continue  # closed meanwhile
        if found:
            inodes.add(found.group(1))
    connections = []
    for table in ("tcp", "tcp6"):
        for line in read_text("/proc/%d/net/%s" % (proxy.pid, table)).splitlines()[1:]:
            fields = line.split()
            # local and remote address:port in hex, state (0A listening), ..., inode
            if len(fields) > 9 and fields[9] in inodes and fields[3] != "0A":
                connections.append((int(fields[1].rsplit(":", 1)[1], 16),
                                    int(fields[2].rsplit(":", 1)[1], 16)))
    return connections


def settled_threads(proxy):
    """The daemon's threads once its start-up is done, to compare later
    figures with. The daemon accepts its first client only once it has
    started every thread of its start-up, so a request answered (a record
    written) shows it done: read before, the figure would miss threads
    still to come (and say a daemon that had settled kept threads of its
    clients). Thread ids, not a count: a worker that ended and one started
    since do not cancel out."""
    assert native_lines(proxy), "no request answered yet: the start-up may not be done"
    return daemon_threads(proxy)


@pytest.mark.parametrize("leaving", ["resets", "closes"])
def test_a_client_gone_while_its_listing_comes_frees_its_worker(proxy_factory, scripted,
                                                                leaving):
    """Three clients whose listings trickle without end leave. One that
    resets is gone, and is let go at once, long before the listing's
    bound (a time-out of 60 s); one that closes may only have ended its
    sending (a half-close), so it has its page at the bound (3 s). Either
    way the daemon is back to its threads and descriptors (but for the
    sessions in step it keeps for later requests), and every request has
    its record. Neither figure is compared with one read before the
    daemon settled: the threads with those there once a request was
    answered, the connections by what they connect."""
    clients = 3
    timeout = 60 if leaving == "resets" else LISTING_TIMEOUT
    began, closed = [], []
    server = scripted(COMMON, listing=endless_listing(0.5, began, closed))
    proxy = proxy_factory(extra_sections=ftp_section(timeout=timeout))
    # A request that opens the access logs and keeps no session; its
    # worker, idle, then ends.
    curl(proxy, "ftp://127.0.0.1:%d/" % free_port())
    assert len(records(proxy, 1)) == 1
    # Every thread there is to be once the clients have gone: the start-up
    # threads, all there since a request was answered, and perhaps the
    # idle worker of that request.
    threads = settled_threads(proxy)
    clients_held = []

    def held():
        """The daemon's connections: (from clients, to the server's control
        port, any other - data connections)."""
        connections = daemon_connections(proxy)
        from_clients = sum(1 for local, _ in connections if local == proxy.port)
        controls = sum(1 for _, remote in connections if remote == server.port)
        return from_clients, controls, len(connections) - from_clients - controls

    for _ in range(clients):
        client = proxy.connect()
        client.sendall(b"GET ftp://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       % server.port)
        clients_held.append(client)
    assert wait_for(lambda: len(began) == clients)
    # Held meanwhile: each a client's, a control and a data connection.
    assert wait_for(lambda: held() == (clients, clients, clients)), held()
    for client in clients_held:
        if leaving == "resets":
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
    left = time.monotonic()
    # Each listing's data connection is closed: at once, or at the bound.
    assert wait_for(lambda: len(closed) == clients and all(closed)), closed
    assert time.monotonic() - left < (5 if leaving == "resets" else LISTING_TIMEOUT + 5)
    # The clients' workers end: no thread started since is left.
    assert wait_for(lambda: daemon_threads(proxy) <= threads), (daemon_threads(proxy), threads)
    # Nothing of theirs is held but sessions in step, kept for later: a
    # closed client's page may have gone out whole (its session is in step
    # then) or not, as the client's system took it.
    kept = clients if leaving == "closes" else 0
    assert wait_for(lambda: held()[0] == 0 and held()[1] <= kept and held()[2] == 0), held()
    assert len(records(proxy, 1 + clients)) == 1 + clients
    if leaving == "resets":
        assert proxy.log().count("client gone while its listing came") == clients


UTF8_NAME = "gr\u00fc\u00dfe \u65e5\u672c \u0436.txt"
LATIN1_NAME = b"caf\xe9 \xfc.txt"


def page_in_chromium(chromium, proxy, body, content_type):
    """The listing page as Chromium shows it: the page and Content-Type the
    proxy sent, served again from an HTTP origin (Chromium has no ftp://)."""
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
    origin = ScriptedHTTPServer(answer)
    try:
        browser = chromium(proxy.port)  # loopback origins are reached directly
        browser.get("http://127.0.0.1:%d/listing" % origin.port)
        return (browser.execute_script("return document.characterSet"),
                [link.text for link in browser.find_elements(By.CSS_SELECTOR, "td a")])
    finally:
        origin.stop()


def test_names_render_in_their_charset_in_chromium(ftp_proxy, vsftpd, chromium, workdir):
    proxy = ftp_proxy()
    root = vsftpd["root"]
    os.chmod(root, 0o755)
    with open(os.path.join(root, UTF8_NAME), "wb") as f:
        f.write(b"utf")
    latin = os.path.join(workdir, "latin")
    os.makedirs(latin)
    with open(os.path.join(latin.encode(), LATIN1_NAME), "wb") as f:
        f.write(b"latin")
    os.chmod(root, 0o555)

    cases = [(vsftpd["base"] + "/", "UTF-8", UTF8_NAME),
             ("ftp://127.0.0.1:%d%s/" % (vsftpd["port"], latin), "windows-1252",
              LATIN1_NAME.decode("latin-1"))]
    for url, charset, name in cases:
        result = curl(proxy, url)
        assert statuses(result) == [b"200"], result.stderr
        content_type = re.search(rb"^Content-Type: ([^\r]*)\r$", result.stderr, re.M).group(1)
        assert content_type.decode() == "text/html; charset=" + charset
        shown_charset, links = page_in_chromium(chromium, proxy, result.stdout,
                                                content_type.decode())
        assert shown_charset == charset
        assert name in links, links
        # The link leads to the same bytes: the file is fetched by it.
        raw_name = name.encode("utf-8" if charset == "UTF-8" else "latin-1")
        href = re.search(rb'<a href="([^"]*)">' + re.escape(raw_name) + rb'</a>',
                         result.stdout).group(1)
        fetched = curl(proxy, url + href.decode())
        assert statuses(fetched) == [b"200"] and fetched.stdout in (b"utf", b"latin")


# Each action of the page against a read-only vsftpd, which refuses it.
ACTIONS = [
    ({"action": "delete", "filename": "hello.txt"}, "delete: 550 Permission denied."),
    ({"action": "rmdir", "filename": "pub/"}, "rmdir: 550 Permission denied."),
    ({"action": "mkdir", "argument": "made"}, "mkdir: 550 Permission denied."),
    ({"action": "rename", "filename": "hello.txt", "argument": "moved.txt"},
     "rename: 550 Permission denied."),
    ({"action": "raw", "argument": "SITE CHMOD 777 hello.txt"}, "raw: 550 Permission denied."),
]


def test_a_refused_action_shows_the_server_reply(ftp_proxy, vsftpd):
    proxy = ftp_proxy()
    base = vsftpd["base"] + "/"
    for fields, shown in ACTIONS:
        fields = dict(fields, token=listing_token(proxy, base))
        status, page = post_form(proxy, base, fields)
        assert status == 200, (fields, page[:300])
        assert b"The FTP server refused " + shown.encode() in page, page[:3000]
        # The listing still follows, unchanged.
        assert b"hello.txt</a>" in page and b"pub/</a>" in page
    assert sorted(os.listdir(vsftpd["root"])) == sorted(["big.bin", "hello.txt", "pub",
                                                         'a<b>&"q.txt'])
    # An accepted action shows no refusal.
    status, page = post_form(proxy, base, {"action": "raw", "argument": "NOOP",
                                           "token": listing_token(proxy, base)})
    assert status == 200 and b"refused" not in page


def test_a_refused_action_reply_is_escaped(ftp_proxy, scripted):
    answers = dict(COMMON)
    answers["DELE"] = ("550-<script>alert(1)</script> & more\r\n"
                       "550 <b>not</b> deleted\r\n")
    server = scripted(answers, data=MIXED_LISTING)
    proxy = ftp_proxy()
    base = "ftp://127.0.0.1:%d/" % server.port
    status, page = post_form(proxy, base, {"action": "delete", "filename": "first.txt",
                                           "token": listing_token(proxy, base)})
    assert status == 200
    assert (b"The FTP server refused delete: 550-&lt;script&gt;alert(1)&lt;/script&gt; &amp; "
            b"more<br>550 &lt;b&gt;not&lt;/b&gt; deleted") in page, page[:3000]
    assert b"<script>" not in page and b"<b>not" not in page
    assert "DELE first.txt" in server.commands
