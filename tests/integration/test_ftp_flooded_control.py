"""An FTP transfer whose data comes whole while the server pours out "150"
on the control connection and never sends the final reply, through the real
daemon: the flood begins right after the first 150, before the server takes
(passive) or makes (active) the data connection, or once the data is whole;
the transfer is a file the listing sizes, one it does not show, or a
directory's listing. The data is read whatever the control connection does:
the client gets 200 and every byte, its answer cut where the gateway cuts an
answer whose server never confirmed it (a sized file one byte short of its
Content-Length, an unsized one without its last chunk, a listing page that
says it is incomplete) - never the page "nofile" - the record counts what
the client got, and the server's control connection is let go.

A server that sends a transfer's final reply and then that reply again and
again - without pause, or a while apart - after the listing that sizes the
file, after the file, or after both: the file came whole, and the client
gets it whole, sized by the listing; a session that heard replies no
command asked for is not used further, but the file is fetched over a new
one, and a parked session that hears them is let go by the server pool's
next clean."""
import re
import threading

import pytest

from conftest import WAIT_BOUND, wait_for
from test_ftp import curl, ftp_section, records, statuses
from test_ftp_control_turns import listing_of, strict  # noqa: F401 (fixture)
from test_ftp_endless_replies import (HOLD, TIMEOUT, ftp_lines, poured_until_closed,
                                      start_pouring)
from test_parked_upstreams import CLEAN_EVERY, long_pool_proxy

# Bytes that show where a cut falls, over many reads of the gateway.
BODY = bytes(range(256)) * 1024
FILES = {b"listed.bin": BODY, b"unlisted.bin": BODY}
LISTING = listing_of({b"listed.bin": BODY})
PRELIMINARY = b"150 Here it comes.\r\n"


def flooded(flood_from):
    """150, the data whole (LIST's listing or RETR's file), never a final
    reply, and PRELIMINARY poured out from `flood_from` on: "the 150" (the
    data connection is made once the flood is in full spate) or "the
    data's end"."""
    def answer(session, argument):
        server = session.server
        payload = (server.listing if session.verb == "LIST"
                   else server.files[argument.rsplit("/", 1)[-1].encode()])
        session.control.sendall(PRELIMINARY)
        pourer = None
        if flood_from == "the 150":
            pourer = start_pouring(session.control, PRELIMINARY, None, in_spate=True)
        data = session.data_connection()
        data.sendall(payload)
        data.close()
        if pourer is None:
            pourer = start_pouring(session.control, PRELIMINARY, None)
        server.let_go = poured_until_closed(pourer)
        return "close"
    return answer


def heads(result):
    return re.split(rb"(?=^HTTP/1\.[01] )", result.stderr, flags=re.M)[1:]


# What is fetched -> (path, verb flooded, what the client gets: (curl's exit
# status, its body, header lines the answer holds), the gateway's FTP log
# lines (ftp_lines)).
UNFINISHED = "warning: ftp: [IP:127.0.0.1] transfer failed: no final reply"
TRANSFERS = {
    # The last byte waits for the final reply, which alone says the file is
    # whole: the answer ends one byte short of its length (curl: 18).
    "a file its listing sizes": (
        "/listed.bin", "RETR",
        (18, BODY[:-1], [b"Content-Length: %d" % len(BODY)]), [UNFINISHED]),
    "a file its listing does not show": (
        "/unlisted.bin", "RETR",
        (18, BODY, [b"Transfer-Encoding: chunked"]),
        ["warning: ftp: [IP:127.0.0.1] failed to retrieve FTP file information GET "
         "ftp://127.0.0.1:PORT/unlisted.bin",
         UNFINISHED]),
    "a directory's listing": (
        "/", "LIST", (0, None, [b"Content-Type: text/html; charset=UTF-8"]), [UNFINISHED]),
}


@pytest.mark.parametrize("mode", ["PASV", "PORT"])
@pytest.mark.parametrize("flood_from", ["the 150", "the data's end"])
@pytest.mark.parametrize("what", list(TRANSFERS))
def test_the_data_is_read_whole_however_the_control_connection_floods(proxy_factory, strict,
                                                                      what, flood_from, mode):
    path, verb, (exit_status, body, fields), logged = TRANSFERS[what]
    server = strict(FILES, listing=LISTING, replies={verb: flooded(flood_from)})
    server.let_go = False
    proxy = proxy_factory(timeout=TIMEOUT, extra_sections=ftp_section(passive=mode == "PASV"))
    url = "ftp://127.0.0.1:%d%s" % (server.port, path)
    result = curl(proxy, url)
    assert statuses(result) == [b"200"], result.stderr
    assert result.returncode == exit_status, result.stderr
    for field in fields:
        assert re.search(rb"^%s\r$" % re.escape(field), heads(result)[0], re.M), result.stderr
    if body is not None:
        assert result.stdout == body, (len(result.stdout), result.stdout[-40:])
    else:
        page = result.stdout
        assert page.count(b'name="filename" value="listed.bin"') == 1, page
        assert b"The listing is incomplete: no final reply<" in page, page
        assert page.rstrip().endswith(b"</html>"), page[-200:]
    assert wait_for(lambda: server.let_go), "the control connection was never let go"
    # The record counts what the client got.
    assert [(e["status"], e["size"]) for e in records(proxy, 1)] == [("200", "%d" % len(
        result.stdout))]
    assert ftp_lines(proxy, server.port) == logged


FINAL = b"226 Transfer complete.\r\n"


def final_repeated(pace):
    """The transfer whole with its final reply, then that reply again and
    again at `pace` (None: without pause) until the client closes the
    control connection; no further command is answered. After LIST the
    repeats begin at once: the client's next command on the session meets
    them. After RETR they wait for `server.answered`, which the test sets
    once its client has the whole file: the gateway has parked the session
    by then (it does so before the answer's last byte), so the repeats
    reach a parked session, whichever process runs first."""
    def answer(session, argument):
        server = session.server
        session.transfer(server.listing if session.verb == "LIST"
                         else server.files[argument.rsplit("/", 1)[-1].encode()])
        if session.verb == "RETR" and not server.answered.wait(HOLD):
            server.let_go.append(False)
            return "close"
        server.let_go.append(poured_until_closed(start_pouring(session.control, FINAL, pace)))
        return "close"
    return answer


@pytest.mark.parametrize("pace", [None, 0.5], ids=["flooding", "a while apart"])
@pytest.mark.parametrize("after", [("LIST",), ("RETR",), ("LIST", "RETR")],
                         ids=["after the listing", "after the file", "after both"])
def test_a_final_reply_repeated_after_a_whole_transfer_still_serves_the_file(daemon_factory,
                                                                            workdir, strict,
                                                                            after, pace):
    server = strict(FILES, listing=LISTING, replies={verb: final_repeated(pace)
                                                     for verb in after})
    server.let_go = []
    server.answered = threading.Event()
    # The pool time-out far beyond the wait: a parked session let go was let
    # go for the replies it heard.
    proxy = long_pool_proxy(daemon_factory, workdir, timeout=TIMEOUT,
                            extra_sections=ftp_section(timeout=TIMEOUT))
    result = curl(proxy, "ftp://127.0.0.1:%d/listed.bin" % server.port)
    server.answered.set()
    assert statuses(result) == [b"200"], result.stderr
    assert result.returncode == 0 and result.stdout == BODY, (result.returncode,
                                                                len(result.stdout))
    assert re.search(rb"^Content-Length: %d\r$" % len(BODY), heads(result)[0], re.M)
    assert [(e["status"], e["size"]) for e in records(proxy, 1)] == [("200", "%d" % len(BODY))]
    # Every session that repeated itself was let go: one out of step at
    # once, a parked one at the pool's next clean.
    assert wait_for(lambda: len(server.let_go) == len(after),
                    CLEAN_EVERY + HOLD + WAIT_BOUND), server.let_go
    assert all(server.let_go), server.let_go
    out_of_step = ("warning: ftp: [IP:127.0.0.1] session out of step, a reply no command "
                   "asked for: 226 Transfer complete.")
    assert ftp_lines(proxy, server.port) == ([out_of_step] if "LIST" in after else [])
    assert server.early == []


def data_before_its_replies(final):
    """The data whole and its connection closed before any reply to the
    command, then the preliminary reply and `final` in one piece: when the
    gateway has read "150", `final` is in its buffer with it, and the data
    already waits on the data connection."""
    def answer(session, argument):
        server = session.server
        data = session.data_connection()
        data.sendall(server.files[argument.rsplit("/", 1)[-1].encode()])
        data.close()
        session.control.sendall(PRELIMINARY + final)
    return answer


# The final reply that comes with "150" -> (curl's exit status, the body the
# client gets, the gateway's FTP log lines).
WITH_THE_150 = {
    "226": (0, BODY, []),
    # The data came, and the client gets it; the server's failure shows as
    # the cut that keeps the answer's last byte.
    "426": (18, BODY[:-1], ["warning: ftp: [IP:127.0.0.1] transfer failed: 426 Connection "
                            "closed; transfer aborted."]),
}


@pytest.mark.parametrize("mode", ["PASV", "PORT"])
@pytest.mark.parametrize("final", list(WITH_THE_150))
def test_data_that_waits_is_taken_before_a_reply_read_with_the_150(proxy_factory, strict, final,
                                                                   mode):
    """The order of the gateway's looks, made by the server: the data is
    there before any reply, and the final reply is read together with the
    150. The data is looked at first: the client gets the file (cut when
    the server says it failed), never a page in its place."""
    line = {"226": b"226 Transfer complete.\r\n",
            "426": b"426 Connection closed; transfer aborted.\r\n"}[final]
    exit_status, body, logged = WITH_THE_150[final]
    server = strict(FILES, listing=LISTING, replies={"RETR": data_before_its_replies(line)})
    proxy = proxy_factory(timeout=TIMEOUT, extra_sections=ftp_section(passive=mode == "PASV"))
    result = curl(proxy, "ftp://127.0.0.1:%d/listed.bin" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    assert result.returncode == exit_status, result.stderr
    assert result.stdout == body, (len(result.stdout), result.stdout[-40:])
    assert [(e["status"], e["size"]) for e in records(proxy, 1)] == [("200", "%d" % len(body))]
    assert ftp_lines(proxy, server.port) == logged
