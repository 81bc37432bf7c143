"""A login the FTP server refuses, through the real daemon and pyftpdlib
without anonymous access: every 401 the gateway sends carries a Basic
challenge naming the server, and the Basic credentials a client then sends
(alone, as a browser does, or beside the URL's, as curl -u does) are the
login - user names and passwords with ':' and UTF-8 included - and none of
them reaches a log."""
import base64
import json
import os
import re
import subprocess
import urllib.parse

import pytest

from conftest import Daemon, config_text, free_port, read_text
from test_ftp import PYTHON, ftp_section, records, wait_port

# Users of the server, each with a home of its own holding a file named
# after the user: a listing shows whose session served it.
USERS = [
    ("alice", "secret"),
    ("bob", "pa:ss:word"),
    ("j\u00fcrgen", "p\u00e4ssw\u00f6rd \u65e5\u672c"),
]

PYFTPD_USERS_SCRIPT = """
import json, os, sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.INFO, stream=sys.stderr)
a = DummyAuthorizer()
for user, password in json.loads(sys.argv[3]):
    a.add_user(user, password, os.path.join(sys.argv[1], user), perm='elr')
FTPHandler.authorizer = a
FTPHandler.auth_failed_timeout = 0
FTPServer(('127.0.0.1', int(sys.argv[2])), FTPHandler).serve_forever()
"""


def home_file(user):
    return "%s.txt" % user


@pytest.fixture
def user_ftpd(workdir):
    """pyftpdlib with the USERS and no anonymous login."""
    if subprocess.run([PYTHON, "-c", "import pyftpdlib"]).returncode != 0:
        pytest.skip("python3-pyftpdlib is missing (scripts/install-test-deps.sh)")
    root = os.path.join(workdir, "homes")
    for user, _ in USERS:
        home = os.path.join(root, user)
        os.makedirs(os.path.join(home, "pub"))
        with open(os.path.join(home, home_file(user)), "w", encoding="utf-8") as f:
            f.write("file of %s\n" % user)
    port = free_port()
    log_path = os.path.join(workdir, "pyftpd.out")
    log = open(log_path, "wb")
    process = subprocess.Popen([PYTHON, "-c", PYFTPD_USERS_SCRIPT, root, str(port),
                                json.dumps(USERS)], stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_port(port)
        yield {"port": port, "root": root, "log": log_path,
               "base": "ftp://127.0.0.1:%d" % port}
    finally:
        process.terminate()
        process.wait(10)
        log.close()


@pytest.fixture
def gateway(workdir):
    """The daemon with the FTP section of the FTP tests, its debug lines on
    (where a header would be written out whole)."""
    started = []

    def make():
        path = os.path.join(workdir, "kestrivan-%d.xml" % len(started))
        with open(path, "w") as f:
            f.write(config_text(extra_sections=ftp_section()))
        daemon = Daemon(workdir, config=path, extra_args=["-d", str(0x0FFFFFFF)])
        started.append(daemon)
        daemon.start()
        daemon.wait_listening()
        return daemon

    yield make
    for daemon in started:
        daemon.stop()


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def challenge_of(server):
    return 'Basic realm="FTP 127.0.0.1:%d", charset="UTF-8"' % server["port"]


def answer_lines(proxy, url, authorization=None):
    """(status, [(name, value)] as sent, body): the header lines as the
    client got them, repeated names kept."""
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % url
    if authorization is not None:
        request += "Authorization: %s\r\n" % authorization
    with proxy.connect(timeout=20) as s:
        s.sendall(request.encode() + b"\r\n")
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return int(lines[0].split(" ")[1]), fields, body


def listed(body):
    return re.findall(rb'name="filename" value="([^"]*)"', body)


def url_userinfo(user, password):
    quote = urllib.parse.quote
    return "%s:%s@" % (quote(user, safe=""), quote(password, safe=""))


# Every way a login is refused, each for a directory and a file: the 401,
# its one challenge, the page, and a record of 401.
REFUSALS = [
    ("no-credentials", "", None),
    ("wrong-password-in-url", url_userinfo("alice", "wrong"), None),
    ("wrong-password-in-authorization", "", basic("alice", "wrong")),
    ("unknown-user", "", basic("mallory", "secret")),
    ("right-url-wrong-authorization", url_userinfo("alice", "secret"), basic("alice", "nope")),
    ("unusable-basic", "", "Basic !!!!"),
    ("basic-without-colon", "", "Basic " + base64.b64encode(b"alice").decode()),
]


@pytest.mark.parametrize("userinfo,authorization", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_a_refused_login_gets_401_with_the_servers_challenge(gateway, user_ftpd, userinfo,
                                                              authorization):
    proxy = gateway()
    for number, path in enumerate(["/", "/pub/", "/%s" % home_file("alice")], 1):
        url = "ftp://%s127.0.0.1:%d%s" % (userinfo, user_ftpd["port"], path)
        status, fields, body = answer_lines(proxy, url, authorization)
        assert status == 401, (path, fields)
        challenges = [value for name, value in fields if name.lower() == "www-authenticate"]
        assert challenges == [challenge_of(user_ftpd)], (path, fields)
        assert b"Authorization failed" in body and b"file of" not in body
        entry = records(proxy, number)[-1]
        assert (entry["status"], entry["method"]) == ("401", "GET"), entry


@pytest.mark.parametrize("user,password", USERS, ids=["plain", "colons", "utf-8"])
def test_basic_credentials_alone_log_in(gateway, user_ftpd, user, password):
    """As a browser answers the challenge: the URL names no user."""
    proxy = gateway()
    base = user_ftpd["base"]
    status, fields, body = answer_lines(proxy, base + "/", basic(user, password))
    assert status == 200, (fields, body[:300])
    assert home_file(user).encode("utf-8") in listed(body), listed(body)
    status, _, body = answer_lines(proxy, base + "/" + urllib.parse.quote(home_file(user)),
                                   basic(user, password))
    assert (status, body) == (200, ("file of %s\n" % user).encode("utf-8"))
    # Without them, the same URL is refused again: nothing stuck.
    status, _, _ = answer_lines(proxy, base + "/")
    assert status == 401


def test_curl_user_option_logs_in(gateway, user_ftpd):
    """curl -u writes the login into the URL and into Authorization."""
    proxy = gateway()
    user, password = USERS[1]
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
         "-D", "/dev/stderr", "-o", "-", "-u", "%s:%s" % (user, password),
         user_ftpd["base"] + "/bob.txt"], capture_output=True, timeout=30)
    assert result.stdout == b"file of bob\n", result.stderr


def test_each_login_gets_its_own_session(gateway, user_ftpd):
    """Sessions are pooled by their login: the credentials of Authorization
    pick the session as the URL's do, so no request is served by another
    user's session."""
    proxy = gateway()
    base = user_ftpd["base"] + "/"
    order = [USERS[0], USERS[1], USERS[0], USERS[2], USERS[1], USERS[0]]
    for user, password in order:
        status, _, body = answer_lines(proxy, base, basic(user, password))
        assert status == 200
        names = listed(body)
        assert home_file(user).encode("utf-8") in names, (user, names)
        others = [home_file(u).encode("utf-8") for u, _ in USERS if u != user]
        assert not set(others) & set(names), (user, names)
    # A wrong password after a right one is not let in by the pooled session.
    status, _, _ = answer_lines(proxy, base, basic(USERS[0][0], "wrong"))
    assert status == 401


def refused_status(proxy, request_line, lines=""):
    """The status of the answer to a request of this line (and further
    header lines), which the proxy refuses before it is read as one."""
    with proxy.connect(timeout=20) as s:
        s.sendall(("%s\r\nHost: 127.0.0.1\r\nConnection: close\r\n%s\r\n"
                   % (request_line, lines)).encode())
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
    return int(answer.split(b" ", 2)[1])


def test_credentials_never_reach_a_log(gateway, user_ftpd, workdir):
    proxy = gateway()
    user, password = USERS[1]
    wrong = "Wr0ng:Secret"
    # Right and wrong, in Authorization, in the URL, and both (as curl).
    answer_lines(proxy, user_ftpd["base"] + "/", basic(user, password))
    answer_lines(proxy, user_ftpd["base"] + "/", basic(user, wrong))
    answer_lines(proxy, "ftp://%s127.0.0.1:%d/" % (url_userinfo(user, password),
                                                    user_ftpd["port"]))
    answer_lines(proxy, "ftp://%s127.0.0.1:%d/" % (url_userinfo(user, wrong), user_ftpd["port"]),
                 basic(user, wrong))
    # Requests refused before they are read, whose records give the URL as
    # the client wrote it (400: a host that is none, a blank in the
    # target), an http:// URL through the proxy, and a Referer with one.
    userinfo = url_userinfo(user, password)
    closed = free_port()
    refused = [("GET ftp://%s[::1:%d/ HTTP/1.1" % (userinfo, user_ftpd["port"]), "", 400),
               ("GET ftp://%s127.0.0.1:%d/a b HTTP/1.1" % (userinfo, user_ftpd["port"]), "", 400),
               ("GET http://%s127.0.0.1:%d/ HTTP/1.1" % (userinfo, closed), "", 503),
               ("GET http://127.0.0.1:%d/ HTTP/1.1" % closed,
                "Referer: ftp://%s127.0.0.1/\r\n" % userinfo, 503)]
    for line, lines, status in refused:
        assert refused_status(proxy, line, lines) == status, line
    records(proxy, 4 + len(refused))
    # Written, with the password hidden.
    for path in (proxy.access_log, proxy.extended_log):
        assert ("GET ftp://bob:***@[::1:%d/" % user_ftpd["port"]) in read_text(path), path
    assert 'GET ftp://bob:***@127.0.0.1:%d/a"' % user_ftpd["port"] in read_text(
        proxy.extended_log)
    assert '"ftp://bob:***@127.0.0.1/"' in read_text(proxy.extended_log)
    secrets = set()
    for secret in (password, wrong):
        secrets.add(secret)
        secrets.add(basic(user, secret).split(" ", 1)[1])
        secrets.add(url_userinfo(user, secret)[len(user) + 1:-1])
    logs = [proxy.error_log, proxy.access_log, proxy.extended_log,
            os.path.join(workdir, "performance.log"), proxy.stdout_path]
    # The debug lines show the requests' headers: the proof that they were
    # written, with the secrets masked.
    assert "Authorization: ***" in read_text(proxy.error_log)
    assert "ftp://bob:***@127.0.0.1" in read_text(proxy.error_log)
    for path in logs:
        text = read_text(path)
        for secret in secrets:
            assert secret not in text, (path, secret)
