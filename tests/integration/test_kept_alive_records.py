"""The record of a refusal on a kept-alive connection is the refusal's own,
through the real daemon: after a request that logged in (PAM) with a
User-Agent and a Referer, the next request on the same connection, refused
- a header refused before it is read as a request (a bare LF, two Host
lines, a target over 8,192 characters, a header block over its limit, a
coding other than chunked, HTTP/2.0), a body with broken chunk framing, no
credentials - is recorded in both access logs with no user and with no
agent or Referer but its own, exactly as the same request on a connection
of its own is."""
import re

import pytest

from conftest import HttpReader, config_text, read_text, wait_for
from test_proxy_auth import pam_service  # noqa: F401 (fixture)
from test_request_road import extended_lines, native_lines, origin_factory  # noqa: F401
from test_request_road import parse_native

LOGIN = b"Proxy-Authorization: Basic YWxpY2U6U2VjcmV0MQ==\r\n"  # alice:Secret1
EARLIER_AGENT = "earlier-agent/1.0"
EARLIER_REFERER = "http://earlier.test/page"
OWN_AGENT = "own-agent/2.0"
OWN_REFERER = "http://own.test/page"

# An extended record: record id, elapsed time, client, user, client id,
# date, method and URL, status, size, Referer, agent, type, filter and
# reason, profiles, interface.
EXTENDED = re.compile(r'^"[^"]*" \d+ (\S+) "([^"]*)" "\d+" \[[^\]]*\] "(\S*) (\S*)" (\d+) (\d+) '
                      r'"([^"]*)" "([^"]*)" (\S+) "([^"]*)" "([^"]*)" "[^"]*"$')
FIELDS = ("client", "user", "method", "url", "status", "size", "referer", "agent", "mime",
          "filter", "profiles")


def own_lines(with_own):
    """The agent and Referer lines the refused request sends, if any."""
    if not with_own:
        return b""
    return b"User-Agent: %s\r\nReferer: %s\r\n" % (OWN_AGENT.encode(), OWN_REFERER.encode())


# (kind, status, whether the request was read as one (then its own agent
# and Referer are recorded), the request: %(url)s its URL, %(own)s its
# agent and Referer lines). The kinds name the test's PAM service, whose
# name PAM reads in lower case.
REFUSALS = [
    ("a bare line feed", 400, False,
     b"GET %(url)s HTTP/1.1\nHost: 127.0.0.1\r\n%(own)s\r\n"),
    ("two host lines", 400, False,
     b"GET %(url)s HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\n%(own)s\r\n"),
    ("a target over 8,192 characters", 414, False,
     b"GET %(url)s/" + b"t" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n%(own)s\r\n"),
    ("a header block over its limit", 431, False,
     b"GET %(url)s HTTP/1.1\r\nHost: 127.0.0.1\r\n%(own)sCookie: " + b"c" * 70000
     + b"\r\n\r\n"),
    ("a coding other than chunked", 501, False,
     b"POST %(url)s HTTP/1.1\r\nHost: 127.0.0.1\r\n%(own)sTransfer-Encoding: gzip, chunked"
     b"\r\n\r\n"),
    ("version 2.0", 505, False,
     b"GET %(url)s HTTP/2.0\r\nHost: 127.0.0.1\r\n%(own)s\r\n"),
    ("broken chunk framing", 400, True,
     b"POST %(url)s HTTP/1.1\r\nHost: 127.0.0.1\r\n%(own)sTransfer-Encoding: chunked\r\n\r\n"
     b"zz\r\nbody\r\n0\r\n\r\n"),
    ("no credentials", 407, True,
     b"GET %(url)s HTTP/1.1\r\nHost: 127.0.0.1\r\n%(own)s\r\n"),
]


def answer_of(client, request):
    """Sends the request on the connection and reads its answer: the status
    line."""
    try:
        client.sendall(request)
    except (BrokenPipeError, ConnectionResetError):
        # Refused before the whole request was read: the answer is there.
        pass
    answer = HttpReader(client).response()
    assert answer is not None, request[:200]
    return answer[0]


def extended_records(proxy):
    records = []
    for line in extended_lines(proxy):
        match = EXTENDED.match(line)
        assert match, line
        records.append(dict(zip(FIELDS, match.groups())))
    return records


@pytest.mark.parametrize("kind,status,read_as_request,template", REFUSALS,
                         ids=[case[0] for case in REFUSALS])
def test_a_refusal_after_a_login_is_recorded_with_its_own_fields(daemon_factory, workdir,
                                                                 origin_factory,  # noqa: F811
                                                                 pam_service,  # noqa: F811
                                                                 kind, status, read_as_request,
                                                                 template):
    path = "%s/auth.xml" % workdir
    with open(path, "w") as f:
        f.write(config_text(authenticate="true"))
    proxy = daemon_factory(config=path, extra_args=["-x", pam_service]).start()
    proxy.wait_listening()
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    first = "http://127.0.0.1:%d/first" % origin.port
    expected_records = 0
    for with_own in (False, True):
        url = "http://127.0.0.1:%d/refused-%s" % (origin.port, "own" if with_own else "bare")
        refused = template % {b"url": url.encode(), b"own": own_lines(with_own)}
        where = "%s, %s" % (kind, "its own agent and Referer" if with_own else "nothing of its own")
        with proxy.connect(timeout=20) as client:
            login = (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sUser-Agent: %s\r\nReferer: %s\r\n"
                     b"\r\n" % (first.encode(), LOGIN, EARLIER_AGENT.encode(),
                                EARLIER_REFERER.encode()))
            assert answer_of(client, login) == "HTTP/1.1 200 OK", where
            assert answer_of(client, refused).startswith("HTTP/1.1 %d " % status), where
        with proxy.connect(timeout=20) as client:
            assert answer_of(client, refused).startswith("HTTP/1.1 %d " % status), where
        expected_records += 3
        assert wait_for(lambda: len(native_lines(proxy)) >= expected_records
                        and len(extended_records(proxy)) >= expected_records), \
            read_text(proxy.access_log)[-2000:]
        login_record, kept_alive, alone = extended_records(proxy)[-3:]
        native = [parse_native(line) for line in native_lines(proxy)[-3:]]
        # The login is recorded as the user's, with its agent and Referer.
        assert login_record["url"] == first and login_record["user"] != "-", login_record
        assert (login_record["agent"], login_record["referer"]) == (EARLIER_AGENT,
                                                                    EARLIER_REFERER)
        assert native[0]["user"] != "-", native[0]
        agent, referer = (OWN_AGENT, OWN_REFERER) if with_own and read_as_request else ("-", "-")
        for record, on in ((kept_alive, "kept alive"), (alone, "of its own")):
            assert record["url"].startswith(url), (where, on, record)
            assert (record["status"], record["client"], record["user"]) == \
                (str(status), "127.0.0.1", "-"), (where, on, record)
            assert (record["agent"], record["referer"]) == (agent, referer), (where, on, record)
        assert kept_alive == alone, (where, kept_alive, alone)
        assert native[1]["user"] == native[2]["user"] == "-", (where, native)
        assert native[1] == native[2], (where, native)
