"""Proxy authentication end to end: a daemon whose access rule makes clients
log in checks Basic credentials against a real PAM service (pam_userdb,
chosen with -x), challenges with 407, lets a good login reach the origin
and writes the user into the access log; a client no rule admits gets the
"noaccess" page."""
import base64
import os
import subprocess

import pytest

from conftest import CONFIG, HttpReader, ScriptedHTTPServer, read_text, wait_for

ORIGIN_PAGE = b"<html><body>origin page</body></html>\n"


@pytest.fixture
def pam_service(request, workdir):
    """A PAM service named for the test with a pam_userdb database of two
    users; removed afterwards. Writing under /etc/pam.d needs root."""
    if os.geteuid() != 0:
        pytest.skip("writing PAM service files needs root")
    pairs = os.path.join(workdir, "users.txt")
    with open(pairs, "w") as f:
        f.write("alice\nSecret1\nbob\nhunter2\n")
    db = os.path.join(workdir, "users")
    subprocess.run(["db_load", "-T", "-t", "hash", "-f", pairs, db + ".db"], check=True)
    name = "kestrivan-test-%s-%d" % (request.node.name.replace("[", "-").strip("]"), os.getpid())
    path = os.path.join("/etc/pam.d", name)
    with open(path, "w") as f:
        f.write("auth required pam_userdb.so db=%s\naccount required pam_userdb.so db=%s\n"
                % (db, db))
    yield name
    os.unlink(path)


@pytest.fixture
def origin():
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Content-Length", str(len(ORIGIN_PAGE)))
        handler.end_headers()
        handler.wfile.write(ORIGIN_PAGE)

    server = ScriptedHTTPServer(answer)
    yield server
    server.stop()


def authenticating_config(workdir):
    """The shipped configuration with its one rule admitting only 127.0.0.1,
    whose users must log in."""
    text = read_text(CONFIG)
    text = text.replace("<addresses>127.0.0.0-127.255.255.255</addresses>",
                        "<addresses>127.0.0.1</addresses>")
    text = text.replace("<authenticate>false</authenticate>", "<authenticate>true</authenticate>")
    path = os.path.join(workdir, "auth.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def fetch(daemon, url, *extra):
    """(status line, header text, body) of the last response curl received
    through the proxy (a login after a challenge gets two)."""
    args = ["curl", "-s", "-i", "--max-time", "10", "-x", "http://127.0.0.1:%d" % daemon.port]
    out = subprocess.run(args + list(extra) + [url], capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 407 ") and body.startswith(b"HTTP/"):
        head, _, body = body.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    return head.split("\r\n", 1)[0], head, body


def test_login_through_pam(daemon_factory, workdir, pam_service, origin):
    d = daemon_factory(config=authenticating_config(workdir),
                       extra_args=["-x", pam_service]).start()
    url = "http://127.0.0.1:%d/page" % origin.port

    # No credentials, a wrong password, an unknown user: challenged, and
    # the origin is never asked.
    for credentials in [[], ["-U", "alice:wrong"], ["-U", "mallory:Secret1"],
                        ["-U", "alice:secret1"]]:
        status, head, body = fetch(d, url, *credentials)
        assert status.split()[1] == "407", (credentials, head)
        assert "\r\nProxy-Authenticate: Basic realm=\"localhost\"" in head, head
        assert ORIGIN_PAGE not in body
    assert origin.requests == []

    status, head, body = fetch(d, url, "-U", "alice:Secret1")
    assert status.split()[1] == "200", head
    assert body == ORIGIN_PAGE
    assert [r[0] for r in origin.requests] == ["/page"]
    # The login is the client's, not the origin's business.
    assert "Proxy-Authorization" not in origin.requests[0][1]

    # time elapsed client code/status size method url user peer mime
    def logged():
        lines = [l.split() for l in read_text(d.access_log).splitlines() if url in l]
        return lines[-1] if lines and lines[-1][3] == "TCP_MISS/200" else None
    assert wait_for(lambda: logged() is not None), read_text(d.access_log)
    fields = logged()
    assert fields[2] == "127.0.0.1" and fields[5] == "GET" and fields[6] == url
    assert fields[7] == "alice@127.0.0.1", fields


RIGHT = "Basic " + base64.b64encode(b"alice:Secret1").decode()
WRONG = "Basic " + base64.b64encode(b"alice:wrong").decode()


# Scheme names are read without case (RFC 9110, 11.1); credentials are one
# value, so two lines of them are refused whatever their order.
@pytest.mark.parametrize("lines,status", [
    ([RIGHT], 200),
    ([RIGHT.replace("Basic", "basic")], 200),
    ([RIGHT.replace("Basic", "BASIC")], 200),
    ([WRONG.replace("Basic", "basic")], 407),
    ([RIGHT.replace("Basic", "Basically")], 407),
    ([RIGHT, WRONG], 400),
    ([WRONG, RIGHT], 400),
    ([RIGHT, RIGHT], 400),
], ids=["capitalised", "lower", "upper", "lower-wrong", "longer-word", "right-then-wrong",
        "wrong-then-right", "twice"])  # PAM reads service names (made from these) in lower case
def test_credentials_by_scheme_spelling_and_count(daemon_factory, workdir, pam_service, origin,
                                                  lines, status):
    d = daemon_factory(config=authenticating_config(workdir),
                       extra_args=["-x", pam_service]).start()
    request = "GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (
        origin.port, origin.port)
    request += "".join("Proxy-Authorization: %s\r\n" % line for line in lines)
    request += "Connection: close\r\n\r\n"
    with d.connect() as client:
        client.sendall(request.encode())
        status_line, _, body = HttpReader(client).response()
    assert status_line.split()[1] == str(status), status_line
    assert (body == ORIGIN_PAGE) == (status == 200)
    assert len(origin.requests) == (1 if status == 200 else 0)


def test_a_client_no_rule_admits_gets_noaccess(daemon_factory, workdir, pam_service, origin):
    d = daemon_factory(config=authenticating_config(workdir),
                       extra_args=["-x", pam_service]).start()
    url = "http://127.0.0.1:%d/page" % origin.port
    # The rule admits 127.0.0.1 only; this client comes from 127.0.0.2.
    status, head, body = fetch(d, url, "--interface", "127.0.0.2", "-U", "alice:Secret1")
    assert "You are not allowed to use this service." in body.decode(), head
    assert "Proxy-Authenticate" not in head
    assert origin.requests == []
    # Refused at once, as a client without credentials is: the lines follow
    # the page.
    assert wait_for(lambda: "[IP:127.0.0.2] access policy has refused connection" in d.log()
                    and "[IP:127.0.0.2] Access Denied by Access Restrictions" in d.log()), d.log()
    assert wait_for(lambda: any(l.split()[2:4] == ["127.0.0.2", "TCP_DENIED/403"]
                                for l in read_text(d.access_log).splitlines()[1:] if l))


DENY_EVERYONE = ("<deny><enabled>true</enabled><comment>everyone</comment><log>false</log>"
                 "<ldap-names></ldap-names><interfaces></interfaces>"
                 "<addresses>127.0.0.1</addresses><authenticate>true</authenticate><user></user>"
                 "<password></password><access></access><bypass></bypass>"
                 "<interface-user></interface-user><interface-password></interface-password>"
                 "<profiles></profiles></deny>")


@pytest.mark.parametrize("deny,credentials,status,user", [
    (False, "alice:wrong", "200", "anonymous@127.0.0.1"),
    (False, "mallory:Secret1", "200", "anonymous@127.0.0.1"),
    (True, "alice:wrong", "407", None),
    (True, "alice:Secret1", "200", "alice@127.0.0.1"),
], ids=["default rule, wrong password", "default rule, unknown user",
        "deny then allow, wrong password", "deny then allow, right password"])
def test_deny_first_never_names_an_unverified_user(daemon_factory, workdir, pam_service, origin,
                                                   deny, credentials, status, user):
    # Deny rules first: with none matching, the built-in default rule admits
    # everyone without a login, so the name sent is verified by nobody; a
    # matching deny rule (one for every user) hands the client to the allow
    # rule, which verifies.
    text = read_text(authenticating_config(workdir))
    text = text.replace("<allow-first>true</allow-first>", "<allow-first>false</allow-first>")
    if deny:
        text = text.replace("</allow>\n  </access>", "</allow>" + DENY_EVERYONE + "\n  </access>")
        assert DENY_EVERYONE in text
    path = os.path.join(workdir, "deny-first.xml")
    with open(path, "w") as f:
        f.write(text)
    d = daemon_factory(config=path, extra_args=["-x", pam_service]).start()
    url = "http://127.0.0.1:%d/page" % origin.port
    answer, head, body = fetch(d, url, "-U", credentials)
    assert answer.split()[1] == status, head
    if user is None:
        assert origin.requests == []
        return
    assert body == ORIGIN_PAGE

    def logged():
        lines = [l.split() for l in read_text(d.access_log).splitlines() if url in l]
        return lines[-1] if lines else None
    assert wait_for(lambda: logged() is not None), read_text(d.access_log)
    assert logged()[7] == user, logged()


@pytest.mark.parametrize("credentials,logged_name", [
    ("alice:wrong", "alice"),
    ("mallory:Secret1", "mallory"),
    ("mal lory\n<b>:x", "mal\\x20lory\\x0A<b>"),
], ids=["wrong password", "unknown user", "name with blank and line feed"])
def test_every_challenge_is_recorded(daemon_factory, workdir, pam_service, origin, credentials,
                                     logged_name):
    import base64
    from conftest import HttpReader
    d = daemon_factory(config=authenticating_config(workdir),
                       extra_args=["-x", pam_service]).start()
    url = "http://127.0.0.1:%d/page" % origin.port
    value = base64.b64encode(credentials.encode()).decode()
    # First without credentials (the start of a login), then with them.
    for extra in ["", "Proxy-Authorization: Basic %s\r\n" % value]:
        with d.connect() as client:
            client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n"
                            % (url, extra)).encode())
            status, _, _ = HttpReader(client).response()
            assert " 407 " in status, status
    assert origin.requests == []

    # time elapsed client code/status size method url user peer mime
    def records():
        return [l.split() for l in read_text(d.access_log).splitlines()[1:] if l]
    assert wait_for(lambda: len(records()) == 2, 10), read_text(d.access_log)
    challenge, refused = records()
    assert challenge[2:9] == ["127.0.0.1", "TCP_DENIED/407", "0", "GET", url, "-",
                              "DIRECT/kestrivan"], challenge
    assert refused[2:9] == ["127.0.0.1", "TCP_DENIED/407", "0", "GET", url, logged_name,
                            "DIRECT/kestrivan"], refused
    # The extended records follow the native ones, a moment later.
    assert wait_for(lambda: "access-section authentication failed" in read_text(d.extended_log)), \
        read_text(d.extended_log)
    extended = read_text(d.extended_log)
    assert extended.index("access-section authentication required") < extended.index(
        "access-section authentication failed"), extended


def rules_config(workdir, allow_first, deny_rule):
    """An allow rule for every user who logs in (proxy right), and a deny
    rule, in the given order."""
    text = read_text(authenticating_config(workdir))
    if not allow_first:
        text = text.replace("<allow-first>true</allow-first>", "<allow-first>false</allow-first>")
    text = text.replace("</allow>\n  </access>", "</allow>" + deny_rule + "\n  </access>")
    assert deny_rule in text
    path = os.path.join(workdir, "rules.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


DENY_BOB = DENY_EVERYONE.replace("<comment>everyone</comment>", "<comment>bob</comment>") \
    .replace("<user></user>", "<user>^bob$</user>")

# Credentials a client sends (curl arguments) and the status it gets, in
# allow-first and deny-first order, with an allow rule for every user who
# logs in and a deny rule for the user pattern ^bob$. Allow-first: the deny
# rule waits for the login and refuses bob only once his password is right.
# Deny-first: as the order is defined, the allow rule lifts the deny rule.
CREDENTIAL_CASES = [
    # what, curl arguments, allow-first status, deny-first status
    ("none", [], "407", "407"),
    ("right password", ["-U", "alice:Secret1"], "200", "200"),
    ("denied user, right password", ["-U", "bob:hunter2"], "403", "200"),
    ("denied user, wrong password", ["-U", "bob:wrong"], "407", "407"),
    ("wrong password", ["-U", "alice:wrong"], "407", "407"),
    ("malformed", ["-H", "Proxy-Authorization: Basic !!!!"], "407", "407"),
    ("no colon", ["-H", "Proxy-Authorization: Basic YWxpY2U="], "407", "407"),
    ("foreign scheme", ["-H", "Proxy-Authorization: Digest username=\"alice\""], "407", "407"),
    ("browser-like: challenge, then login", ["--proxy-anyauth", "-U", "alice:Secret1"], "200",
     "200"),
    ("browser-like, denied user", ["--proxy-anyauth", "-U", "bob:hunter2"], "403", "200"),
]


@pytest.mark.parametrize("allow_first", [True, False], ids=["allow-first", "deny-first"])
def test_rule_order_by_credentials(daemon_factory, workdir, pam_service, origin, allow_first):
    d = daemon_factory(config=rules_config(workdir, allow_first, DENY_BOB),
                       extra_args=["-x", pam_service]).start()
    url = "http://127.0.0.1:%d/page" % origin.port
    challenges = 0
    for what, arguments, allow_first_status, deny_first_status in CREDENTIAL_CASES:
        expected = allow_first_status if allow_first else deny_first_status
        status, head, body = fetch(d, url, *arguments)
        assert status.split()[1] == expected, (what, head)
        if expected == "200":
            assert body == ORIGIN_PAGE, what
        else:
            assert ORIGIN_PAGE not in body, what
        if expected == "407":
            assert "\r\nProxy-Authenticate: Basic realm=\"localhost\"" in head, (what, head)
        # --proxy-anyauth asks first without credentials: a challenge too.
        challenges += (expected == "407") + ("--proxy-anyauth" in arguments)

    # One access-log record per 407, whatever the credentials.
    def denied(code):
        return [l for l in read_text(d.access_log).splitlines() if " TCP_DENIED/%s " % code in l]
    assert wait_for(lambda: len(denied(407)) >= challenges, 10), read_text(d.access_log)
    assert len(denied(407)) == challenges, read_text(d.access_log)
    refusals = sum(1 for case in CREDENTIAL_CASES
                   if (case[2] if allow_first else case[3]) == "403")
    assert len(denied(403)) == refusals, read_text(d.access_log)
    if allow_first:
        assert all(l.split()[7] == "bob" for l in denied(403)), denied(403)
        assert "warn: [IP:127.0.0.1] access restrictions: blocked user[bob]" in d.log()
