"""External programs run by the daemon, written as shell scripts by the
tests: a request program that answers the client, a response program that
changes the body, authentication programs that name the user or fail, and
what every program the daemon starts inherits (template program pages
included): no descriptor of the daemon and an empty signal mask."""
import os
import time

import pytest

from conftest import read_text, wait_for
from test_request_road import get, native_lines, origin_factory, parse_native, raw_exchange


def script(workdir, name, text):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)
    return path


def external_section(*programs, tempfile="false"):
    entries = "".join("""
    <programs>
      <enabled>true</enabled><comment></comment><groups></groups><profiles></profiles>
      <command>%s</command><tempfile>%s</tempfile><mode>%s</mode>
      <auth_program>%s</auth_program><headers>%s</headers>
    </programs>""" % ((program[0], tempfile) + tuple(program[1:])) for program in programs)
    return "<external><enabled>true</enabled>%s\n</external>" % entries


def origin_body(request, client):
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                   b"origin body")


def test_programs_answer_change_and_authenticate(proxy_factory, origin_factory, workdir):
    # The request program refuses one path with a page of its own and
    # leaves every other request alone (a failing exit applies nothing).
    refuse = script(workdir, "refuse.sh", """
if head -n 1 | grep -q /refused; then
  printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/html\\r\\n\\r\\n<p>refused by program</p>'
  exit 0
fi
exit 1
""")
    # The response program upper-cases the body after the header.
    upper = script(workdir, "upper.sh",
                   "sed '1,/^\\r\\?$/!y/abcdefghijklmnopqrstuvwxyz/ABCDEFGHIJKLMNOPQRSTUVWXYZ/'\n")
    # The authentication program names the user the request carries in
    # X-Test-User, and fails (naming an intruder) for a request without one.
    auth = script(workdir, "auth.sh", """
request=$(cat)
user=$(printf '%s' "$request" | sed -n 's/^X-Test-User: *\\([a-z]*\\).*/\\1/p')
if [ -z "$user" ]; then
  printf 'GET / HTTP/1.1\\r\\nX-username: intruder\\r\\nX-profiles: admin\\r\\n\\r\\n'
  exit 1
fi
printf '%s' "$request" | sed '/^\\r\\?$/,$d'
printf 'X-username: %s\\r\\nX-profiles: staff\\r\\n\\r\\n' "$user"
""")
    proxy = proxy_factory(extra_sections=external_section(
        (auth, "auth", "true", "request"),
        (refuse, "request", "false", "request"),
        (upper, "response", "false", "response")))
    origin = origin_factory(origin_body)

    answer = raw_exchange(proxy, get(origin.port, "/refused", b"X-Test-User: alice\r\n"))
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 403"), answer
    assert body == b"<p>refused by program</p>"
    assert origin.requests == []

    answer = raw_exchange(proxy, get(origin.port, "/page", b"X-Test-User: alice\r\n"))
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), answer
    assert body == b"ORIGIN BODY"
    assert b"Content-Length: 11\r\n" in head

    answer = raw_exchange(proxy, get(origin.port, "/anonymous"))
    assert answer.endswith(b"ORIGIN BODY"), answer

    assert wait_for(lambda: len(native_lines(proxy)) >= 2, 5), read_text(proxy.access_log)
    users = [parse_native(line)["user"] for line in native_lines(proxy)]
    assert "alice" in users, users
    assert "intruder" not in users, users
    assert "parsed with %s" % auth in proxy.log()


def test_started_programs_inherit_nothing_of_the_daemon(proxy_factory, origin_factory, workdir):
    # A template page made by a program, and a request program: both report
    # their signal mask, ignored signals and open descriptors.
    report = "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"
    page = script(workdir, "page.sh", "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain"
                                      "\\r\\n\\r\\n'\n" + report + "\n")
    # (Requests for the interface are left to the template page.)
    request = script(workdir, "request.sh",
                     "case \"$(cat)\" in *kestrivan*) exit 1;; esac\n"
                     "printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n" + report + "\n")
    templates = """
  <templates>
    <templatedir></templatedir>
    <template>
      <enabled>true</enabled><comment></comment><groups></groups><profiles></profiles>
      <name>noaccess</name><file>%s</file><mimetype>text/plain</mimetype><status>200</status>
      <type>program</type><parse>false</parse>
    </template>
  </templates>""" % page
    proxy = proxy_factory(extra_sections=templates + external_section(
        (request, "request", "false", "request")))
    origin = origin_factory(origin_body)
    for answer in (raw_exchange(proxy, b"GET http://kestrivan/status HTTP/1.1\r\n"
                                       b"Host: kestrivan\r\nConnection: close\r\n\r\n"),
                   raw_exchange(proxy, get(origin.port, "/"))):
        body = answer.partition(b"\r\n\r\n")[2].decode()
        assert "SigBlk:\t0000000000000000" in body, answer
        assert "SigIgn:\t0000000000000000" in body, answer
        # Standard input, output and error, and the one ls lists with.
        assert body.rstrip().endswith("0 1 2 3"), answer


# A program that gives no answer - it runs past the I/O time-out, writes more
# than the download buffer, or cannot be given its input - leaves the body
# as it came, and says once that the body passed it unexamined. One that
# answers, even "no change", says nothing.
NO_ANSWER = [
    ("answers", "false", "cat >/dev/null; exit 1\n", False),
    ("runs too long", "false", "cat >/dev/null; sleep 30\n", True),
    ("writes too much", "false", "cat >/dev/null; head -c 300000 /dev/zero\n", True),
    ("no temporary file", "true", "exit 1\n", True),
]


@pytest.mark.parametrize("mode", ["request", "response"])
@pytest.mark.parametrize("case,tempfile,text,unexamined", NO_ANSWER,
                         ids=[case[0] for case in NO_ANSWER])
def test_a_program_that_gives_no_answer_says_the_body_passed_unexamined(
        proxy_factory, origin_factory, workdir, mode, case, tempfile, text, unexamined):
    program = script(workdir, "program.sh", text)
    proxy = proxy_factory(extra_sections=external_section((program, mode, "false", mode),
                                                          tempfile=tempfile),
                          timeout=2, maxdownload="64K", maxupload="64K",
                          tempdir=os.path.join(workdir, "missing"))
    origin = origin_factory(origin_body)
    url = "http://127.0.0.1:%d/page" % origin.port
    request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
               b"Content-Length: 6\r\n\r\nposted" % (url.encode(), origin.port))
    answer = raw_exchange(proxy, request, timeout=20)
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"\r\n\r\norigin body"), answer
    lines = [line.split("warning: ", 1)[1] for line in proxy.log().splitlines()
             if "body passed unexamined" in line]
    assert lines == (["external: body passed unexamined (scanner down): %s" % url]
                     if unexamined else []), lines


# Each entry runs once for a request in each stage its mode names: a request
# program in the request stage alone (run in the authentication stage too,
# it would apply its change twice, and one that hangs would cost its time
# limit twice), an entry of the authentication mode and any authentication
# program in the authentication stage, an entry of both modes in both.
RUNS_PER_REQUEST = [
    ("request", "false", 1),
    ("auth", "false", 1),
    ("request,auth", "false", 2),
    ("request", "true", 1),
    ("auth", "true", 1),
]


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("mode,auth_program,runs", RUNS_PER_REQUEST,
                         ids=["%s%s" % (mode, " auth program" if auth == "true" else "")
                              for mode, auth, _ in RUNS_PER_REQUEST])
def test_each_program_runs_once_in_each_stage_it_names(proxy_factory, origin_factory, workdir,
                                                       mode, auth_program, runs, method):
    runs_file = os.path.join(workdir, "runs")
    # It succeeds and changes nothing: the request goes on as it came.
    program = script(workdir, "count.sh", "echo run >> %s\ncat\n" % runs_file)
    proxy = proxy_factory(extra_sections=external_section(
        (program, mode, auth_program, "request")))
    origin = origin_factory(origin_body)
    url = "http://127.0.0.1:%d/page" % origin.port
    for number in range(2):
        body = b"posted" if method == "POST" else b""
        request = (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
                   b"Content-Length: %d\r\n\r\n%s" % (method.encode(), url.encode(), origin.port,
                                                      len(body), body))
        answer = raw_exchange(proxy, request, timeout=20)
        assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"origin body"), answer
        assert read_text(runs_file).split() == ["run"] * (runs * (number + 1)), number
        assert origin.requests[-1].endswith(b"\r\n\r\n" + body)


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_hanging_request_program_costs_its_time_limit_once(proxy_factory, origin_factory,
                                                             workdir, method):
    timeout = 3
    runs_file = os.path.join(workdir, "runs")
    program = script(workdir, "hang.sh", "echo run >> %s\nsleep 30\n" % runs_file)
    proxy = proxy_factory(extra_sections=external_section((program, "request", "false",
                                                           "request")), timeout=timeout)
    origin = origin_factory(origin_body)
    url = "http://127.0.0.1:%d/page" % origin.port
    body = b"posted" if method == "POST" else b""
    request = (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (method.encode(), url.encode(), origin.port,
                                                  len(body), body))
    started = time.monotonic()
    answer = raw_exchange(proxy, request, timeout=30)
    elapsed = time.monotonic() - started
    # The program gave no answer: the request went on as it came, after one
    # time limit, not two.
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"origin body"), answer
    assert read_text(runs_file).split() == ["run"]
    assert timeout <= elapsed < 2 * timeout, elapsed


def test_a_user_a_request_program_names_is_the_user_of_the_record(proxy_factory, origin_factory,
                                                                  workdir):
    # Run in the request stage alone, it still names the user the record
    # and the statistics show.
    name = script(workdir, "name.sh", "sed '/^\\r\\?$/,$d'\n"
                                      "printf 'X-username: bob\\r\\n\\r\\n'\n")
    proxy = proxy_factory(extra_sections=external_section((name, "request", "false", "request")))
    origin = origin_factory(origin_body)
    answer = raw_exchange(proxy, get(origin.port, "/named"))
    assert answer.endswith(b"origin body"), answer
    assert wait_for(lambda: len(native_lines(proxy)) == 1, 10)
    assert parse_native(native_lines(proxy)[0])["user"] == "bob"
