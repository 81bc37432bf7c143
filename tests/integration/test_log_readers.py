r"""The logs as the programs that read them while the daemon writes them see
them: calamaris (a squid log analyser) counts every record of a live native
access log and none invalid, also in a file an earlier version wrote (whose
last record had no line end); a reader that follows a log (tail -f) finds
each record whole, line end included, as soon as it is written; and a
reader that reads each \xHH back as its byte gets from both access logs
the very bytes the client sent (a backslash, a literal "\x22", a quote, a
tab, C1 controls, U+2028), never a quote or line end the client only
spelt out."""
import os
import re
import subprocess
import threading

import pytest

from conftest import ACCESS_ALL, Daemon, HttpReader, config_text, read_text, wait_for

CALAMARIS = "/usr/bin/calamaris"
LEGEND = ("#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method "
          "url username peercode/peer mime\n")
# What an earlier version left: each record began with its line end.
OLD_RECORDS = ("\n1700000000.123 5 127.0.0.1 TCP_MISS/200 12 GET http://127.0.0.1:9/old-1 - "
               "DIRECT/127.0.0.1 text/plain"
               "\n1700000001.456 7 127.0.0.1 TCP_MISS/200 12 GET http://127.0.0.1:9/old-2 - "
               "DIRECT/127.0.0.1 text/plain")


def open_to_all(workdir):
    """A daemon, not yet started, that lets every client through."""
    config = os.path.join(workdir, "kestrivan.xml")
    with open(config, "w") as f:
        f.write(config_text(rights=ACCESS_ALL))
    return Daemon(workdir, config=config)


def fetch(daemon, url):
    host = re.match(r"http://([^/]+)", url).group(1)
    with daemon.connect() as client:
        client.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                       % (url.encode(), host.encode()))
        return HttpReader(client).response()


def calamaris_counts(path):
    """(lines parsed, invalid lines) as calamaris reports them."""
    with open(path, "rb") as log:
        report = subprocess.run([CALAMARIS, "-a"], stdin=log, capture_output=True,
                                timeout=120).stdout.decode("latin-1")
    parsed = re.search(r"lines parsed:\s+lines\s+(\d+)", report)
    invalid = re.search(r"invalid lines:\s+lines\s+(\d+)", report)
    assert parsed and invalid, report
    return int(parsed.group(1)), int(invalid.group(1))


@pytest.mark.parametrize("before", ["", LEGEND + OLD_RECORDS], ids=["new-file", "old-file"])
def test_calamaris_reads_a_live_access_log_with_no_invalid_line(workdir, origin_server, before):
    if not os.access(CALAMARIS, os.X_OK):
        pytest.skip("calamaris is not installed (scripts/install-test-deps.sh)")
    d = open_to_all(workdir)
    if before:
        with open(d.access_log, "w") as f:
            f.write(before)
    d.start().wait_listening()
    try:
        base = "http://127.0.0.1:%d/" % origin_server.port
        urls = [base + "page-%d" % n for n in range(5)] + [base + "page-0"]
        for n, url in enumerate(urls, 1):
            status, _, _ = fetch(d, url)
            assert " 200 " in status, (url, status)
            # The newest record is whole at once: its line end came with it.
            assert wait_for(lambda: read_text(d.access_log).count(url + " ") >= urls[:n].count(url)
                            and read_text(d.access_log).endswith("\n")), read_text(d.access_log)
        assert d.running()
        old = before.count("\n1700")
        assert calamaris_counts(d.access_log) == (old + len(urls), 0), read_text(d.access_log)
        if before:
            # The old last record got its line end before the first new one.
            assert (OLD_RECORDS.rsplit("\n", 1)[1] + "\n") in read_text(d.access_log)
    finally:
        d.stop()


# Each log, what marks the line a request leaves in it, and its option.
LOGS = [
    ("access", "access_log", "http://127.0.0.1:{port}/followed"),
    ("extended", "extended_log", "\"GET http://127.0.0.1:{port}/followed\""),
    ("error", "error_log", "127.0.0.1 disconnected after making 1 requests"),
]


@pytest.mark.parametrize("name,attribute,marker", LOGS, ids=[log[0] for log in LOGS])
def test_a_follower_sees_each_line_whole(workdir, origin_server, name, attribute, marker):
    d = open_to_all(workdir)
    d.start().wait_listening()
    try:
        path = getattr(d, attribute)
        marker = marker.format(port=origin_server.port)
        follower = subprocess.Popen(["tail", "-n", "+1", "-f", path], stdout=subprocess.PIPE)
        try:
            status, _, _ = fetch(d, "http://127.0.0.1:%d/followed" % origin_server.port)
            assert " 200 " in status
            # The line reaches the follower whole: readline returns only at
            # its line end, so a record that waited for the next one's would
            # never come while no further request is made.
            seen = []

            def read_until_marker():
                while True:
                    line = follower.stdout.readline().decode("latin-1")
                    seen.append(line)
                    if line == "" or marker in line:
                        return

            reader = threading.Thread(target=read_until_marker, daemon=True)
            reader.start()
            reader.join(timeout=30)
            assert not reader.is_alive() and marker in seen[-1], \
                "%s log: no whole line with %r:\n%s" % (name, marker, "".join(seen))
        finally:
            follower.kill()
            follower.wait()
    finally:
        d.stop()


def test_the_performance_log_ends_each_record_with_its_line_end(workdir):
    d = Daemon(workdir)
    d.start().wait_listening()
    try:
        path = os.path.join(workdir, "performance.log")
        assert wait_for(lambda: read_text(path).count("\n") >= 3), read_text(path)
        text = read_text(path)
        assert text.endswith("\n")
        lines = text.split("\n")[1:-1]  # after the legend
        assert lines and all(len(line.split(",")) == 63 for line in lines), text
    finally:
        d.stop()


@pytest.mark.parametrize("character,shown", [
    (b"\xc2\x85", "\\xC2\\x85"),          # next line
    (b"\xc2\x9b", "\\xC2\\x9B"),          # control sequence introducer
    (b"\xe2\x80\xa8", "\\xE2\\x80\\xA8"),  # line separator
    (b"\xe2\x80\xa9", "\\xE2\\x80\\xA9"),  # paragraph separator
    (b"\x85", "\\x85"),                   # the same as lone bytes
    (b"\x9b", "\\x9B"),
    (b"Ren\xc3\xa9e", "Ren\u00e9e"),      # ordinary text stays readable
], ids=["NEL", "CSI", "LS", "PS", "lone-85", "lone-9B", "accented"])
def test_a_reader_splitting_on_unicode_line_ends_finds_one_record_per_request(
        workdir, origin_server, character, shown):
    d = open_to_all(workdir)
    d.start().wait_listening()
    try:
        url = "http://127.0.0.1:%d/unicode" % origin_server.port
        with d.connect() as client:
            client.sendall(b"GET " + url.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"User-Agent: agent " + character + b" end\r\n"
                           b"Referer: http://referer/" + character + b"\r\n"
                           b"Connection: close\r\n\r\n")
            assert " 200 " in HttpReader(client).response()[0]
        assert wait_for(lambda: ("GET %s\"" % url) in read_text(d.extended_log))
        with open(d.extended_log, "rb") as f:
            lines = f.read().decode("utf-8", "surrogateescape").splitlines()
        records = [line for line in lines if ("GET %s\"" % url) in line]
        assert len(records) == 1 and len(lines) == 2, lines  # the legend, the record
        assert ('"http://referer/%s" "agent %s end"' % (shown, shown)) in records[0], records[0]
    finally:
        d.stop()


# What a client sends, in the request target and in the User-Agent; None
# where the protocol refuses the bytes there (a request line's blank or tab
# ends its target; controls and DEL are refused anywhere but a field's tab).
# A target's bytes above 0x7F the daemon holds percent-encoded, as the same
# URL: the record shows them so.
C1 = bytes(range(0x80, 0xA0))
C1_UTF8 = "".join(chr(code) for code in range(0x80, 0xA0)).encode()
READ_BACK_CASES = [
    ("backslash", b"a\\b\\", b"a\\b\\"),
    ("literal-quote-escape", b"ua\\x22lit", b"ua\\x22lit"),
    ("real-quote", b'ua"real', b'ua"real'),
    ("literal-line-feed-escape", b"p\\x0Aq", b"p\\x0Aq"),
    ("literal-backslash-escape", b"\\x5C\\x5c", b"\\x5C\\x5c"),
    ("tab-and-blank", None, b"a\tb c"),
    ("c1-bytes", C1, C1),
    ("c1-utf8", C1_UTF8, C1_UTF8),
    ("line-and-paragraph-separators", "a\u2028b\u2029c".encode(), "a\u2028b\u2029c".encode()),
    ("mixed", b"\\\xc2\x85\\x\xe2\x80\xa8\"\\", b"\\\xc2\x85\\x\t\xe2\x80\xa8\"\\"),
]
ESCAPE = re.compile(rb"\\x([0-9A-F]{2})")
# The native record's fields are blank-separated words; the extended
# record's request, referer and agent are quoted.
EXTENDED_REQUEST = re.compile(rb'\] "(?P<method>\S+) (?P<url>\S+)" \d+ \d+ "(?P<referer>[^"]*)" '
                              rb'"(?P<agent>[^"]*)" ')


def read_back(shown):
    """The bytes a logged field stands for: each \\xHH read as its byte, as
    a log reader does."""
    return ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), shown)


@pytest.mark.parametrize("name,in_url,in_agent", READ_BACK_CASES,
                         ids=[case[0] for case in READ_BACK_CASES])
def test_a_reader_undoing_the_escapes_gets_the_clients_bytes(workdir, origin_server, name, in_url,
                                                             in_agent):
    d = open_to_all(workdir)
    d.start().wait_listening()
    try:
        base = b"http://127.0.0.1:%d/read-back-%s/" % (origin_server.port, name.encode())
        url = base + (in_url if in_url is not None else b"plain")
        agent = b"agent " + in_agent
        with d.connect() as client:
            client.sendall(b"GET " + url + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
                           agent + b"\r\nConnection: close\r\n\r\n")
            assert HttpReader(client).response() is not None

        def records(path):
            with open(path, "rb") as f:
                return [line for line in f.read().split(b"\n") if base in line]
        assert wait_for(lambda: records(d.access_log) and records(d.extended_log))
        native, = records(d.access_log)
        extended, = records(d.extended_log)
        url = re.sub(rb"[\x80-\xff]", lambda m: b"%%%02X" % m.group()[0], url)
        # The native record: the url is its seventh word.
        assert read_back(native.split(b" ")[6]) == url, native
        fields = EXTENDED_REQUEST.search(extended)
        assert fields, extended
        assert read_back(fields.group("url")) == url, extended
        assert read_back(fields.group("agent")) == agent, extended
        for record in (native, extended):
            # A backslash only ever begins an escape; a line end or a
            # quote spelt out by the client is no escaped one.
            assert re.sub(rb"\\x[0-9A-F]{2}", b"", record).count(b"\\") == 0, record
    finally:
        d.stop()
