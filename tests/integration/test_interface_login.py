"""The web interface's login: the form, the session cookie (random, kept by
the daemon, HttpOnly and SameSite=Strict, expiring in real GMT), its renewal and its end at the
log-out, the documents for other instances behind the login (a session or
Basic credentials, which a slave's -M carries), "/userstats" and the
secrets that never reach the error log."""
import calendar
import email.utils
import os
import re
import time

import pytest

from conftest import CONFIG, Daemon, read_text, wait_for
from test_interface import MENU, REFERER, curl

USER = "admin"
PASSWORD = "S3cret&pass word"
FORM = "Web interface login"
COOKIE = re.compile(
    r"^login=([0-9a-f]{64}); path=/; expires=(.+ GMT); HttpOnly; SameSite=Strict$")


def login_config(workdir, user=USER, password=PASSWORD):
    from xml.sax.saxutils import escape
    path = os.path.join(workdir, "login-%s.xml" % user)
    text = read_text(CONFIG).replace(
        "<interface-user></interface-user>", "<interface-user>%s</interface-user>" % escape(user))
    text = text.replace("<interface-password></interface-password>",
                        "<interface-password>%s</interface-password>" % escape(password))
    with open(path, "w") as f:
        f.write(text)
    return path


def login_form_data(user=USER, password=PASSWORD):
    from urllib.parse import urlencode
    return urlencode({"username": user, "password": password})


def expiry_of(set_cookie):
    match = COOKIE.match(set_cookie)
    assert match, set_cookie
    stamp = time.strptime(match.group(2), "%a, %d-%b-%Y %H:%M:%S GMT")
    return match.group(1), calendar.timegm(stamp)


@pytest.fixture
def guarded(daemon_factory, workdir, monkeypatch):
    # West of universal time: a cookie expiry written in local time
    # labelled GMT would already be past.
    monkeypatch.setenv("TZ", "America/New_York")
    return daemon_factory(config=login_config(workdir), extra_args=["-d", str(0x0FFFFFFF)]).start()


def test_login_session_renewal_and_logout(guarded):
    d = guarded
    # Not logged in: the form, posting back to the page asked for.
    status, headers, body = curl(d, "/ldap")
    text = body.decode()
    assert status == 200 and FORM in text and MENU not in text
    assert '<form action="/ldap" method="POST">' in text and "set-cookie" not in headers

    # Credentials count only with the interface's Referer, and only right.
    for extra in [("--data", login_form_data()),
                  ("--data", login_form_data(password="wrong")) + REFERER,
                  ("--data", login_form_data(password=PASSWORD.upper())) + REFERER,
                  ("-b", "login=" + "0" * 64) + REFERER]:
        _, headers, body = curl(d, "/ldap", *extra)
        assert FORM in body.decode() and "set-cookie" not in headers, extra

    before = time.time()
    _, headers, body = curl(d, "/ldap", "--data", login_form_data(), *REFERER)
    assert MENU in body.decode() and FORM not in body.decode()
    token, expires = expiry_of(headers["set-cookie"])
    assert before + 3600 - 5 <= expires <= time.time() + 3600 + 5
    assert '<td><a href="logout">Log out</a></td>' in body.decode()

    # The cookie opens every page and is renewed each time, without a
    # Referer too (a bookmark).
    cookie = ("-b", "other=1; login=" + token)
    for target in ["/ldap", "/password", "/config"]:
        _, headers, body = curl(d, target, *cookie)
        assert MENU in body.decode(), target
        again, _ = expiry_of(headers["set-cookie"])
        assert again == token

    # A second login gets a session of its own.
    _, headers, _ = curl(d, "/", "--data", login_form_data(), *REFERER)
    second, _ = expiry_of(headers["set-cookie"])
    assert second != token

    # Log-out: the cookie is deleted and the captured token is worth nothing.
    _, headers, body = curl(d, "/logout", *cookie)
    assert headers["set-cookie"] == (
        "login=; path=/; expires=Thu, 01-Jan-1970 00:00:00 GMT; HttpOnly; SameSite=Strict")
    assert "You are logged out." in body.decode()
    assert '<form action="/" method="POST">' in body.decode()
    _, headers, body = curl(d, "/ldap", *cookie)
    assert FORM in body.decode() and "set-cookie" not in headers
    # The other session lives on.
    _, _, body = curl(d, "/ldap", "-b", "login=" + second)
    assert MENU in body.decode()

    # Neither the password nor a token ever reaches the error log, even with
    # every debug category on.
    log = d.log()
    assert "cgi arguments: username=admin&password=***" in log
    assert "S3cret" not in log and token not in log and second not in log


def test_documents_need_the_login(guarded):
    d = guarded
    for target in ["/xml", "/ldapcache"]:
        status, headers, body = curl(d, target)
        assert status == 401, target
        assert headers["www-authenticate"] == 'Basic realm="Kestrivan web interface"'
        assert b"<kestrivan" not in body
        status, headers, body = curl(d, target, "-u", USER + ":wrong")
        assert status == 401, target
        status, headers, _ = curl(d, target, "-u", "%s:%s" % (USER, PASSWORD))
        assert status == 200 and headers["content-type"] == "text/xml", target
        status, _, _ = curl(d, target, "-u", "%s:%s" % (USER, PASSWORD), proxy=False)
        assert status == 200, target
    status, _, body = curl(d, "/xml", "-u", "%s:%s" % (USER, PASSWORD))
    assert b"<interface-password>" in body
    _, headers, _ = curl(d, "/", "--data", login_form_data(), *REFERER)
    token, _ = expiry_of(headers["set-cookie"])
    status, _, _ = curl(d, "/xml", "-b", "login=" + token)
    assert status == 200


def test_a_slave_synchronises_with_the_masters_login(workdir):
    master_dir = os.path.join(workdir, "master")
    slave_dir = os.path.join(workdir, "slave")
    os.makedirs(master_dir)
    os.makedirs(slave_dir)
    started = []
    try:
        master = Daemon(master_dir, config=login_config(master_dir))
        started.append(master)
        master.start()
        slave_config = os.path.join(slave_dir, "slave.xml")
        with open(slave_config, "w") as f:
            f.write(read_text(CONFIG).replace("<poolsize>20</poolsize>",
                                              "<poolsize>7</poolsize>"))
        # The password as a URL writes it: "&" and a blank percent-encoded.
        login = "%s:%s@" % (USER, PASSWORD.replace("&", "%26").replace(" ", "%20"))
        slave = Daemon(slave_dir, config=slave_config,
                       extra_args=["-M", "%s127.0.0.1:%d" % (login, master.port), "-I", "1"])
        started.append(slave)
        slave.start()
        assert wait_for(lambda: "<poolsize>20</poolsize>" in read_text(slave_config)), slave.log()
        assert "S3cret" not in slave.log()
    finally:
        for d in started:
            d.stop()


def test_userstats_shows_the_rules_groups_behind_the_login(guarded):
    d = guarded
    _, _, body = curl(d, "/userstats")
    assert FORM in body.decode() and '<table class="smalldialog">' not in body.decode()
    _, headers, _ = curl(d, "/", "--data", login_form_data(), *REFERER)
    token, _ = expiry_of(headers["set-cookie"])
    _, _, body = curl(d, "/userstats", "-b", "login=" + token)
    text = body.decode()
    groups = re.findall(r'<td class="listhead" align="center" colspan="2">([^<]*)</td>', text)
    assert groups == ["requests", "cache", "cache refresh", "hosts", "mimes"]
    assert MENU not in text
    assert ('<tr class="listeven"><td width="40%">HTTP requests</td><td>0</td></tr>\n'
            '<tr class="listodd"><td width="40%">FTP requests</td><td>0</td></tr>') in text
    assert '<tr class="listeven"><td width="40%">hit</td><td>0 (0%)</td></tr>' in text


def form_attempt(d, data):
    """One login form posted; asserts the form came back saying so."""
    from conftest import HttpReader
    with d.connect() as client:
        client.sendall(("POST http://kestrivan/ HTTP/1.1\r\nHost: kestrivan\r\n"
                        "Referer: http://kestrivan/\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: %d\r\n\r\n%s" % (len(data), data)).encode())
        status, headers, body = HttpReader(client).response()
    assert " 200 " in status and "set-cookie" not in headers
    assert FORM in body.decode() and "The user name or password was wrong." in body.decode()


def document_attempt(d, target, authorization):
    """One request for a document for other instances with these credentials
    (a slave's login); asserts it was refused."""
    status, headers, body = curl(d, target, "-H", "Authorization: " + authorization)
    assert status == 401 and b"<kestrivan" not in body, (target, authorization)
    assert headers["www-authenticate"] == 'Basic realm="Kestrivan web interface"'


def basic_value(pair):
    import base64
    return "Basic " + base64.b64encode(pair.encode()).decode()


# Failed logins of every way in, each several times: the form (wrong
# password, wrong name), and Basic credentials for the documents a slave
# fetches (wrong password, wrong name, no ":", not Base64, another scheme).
FAILED_LOGINS = [
    ("form, wrong password", lambda d, n: form_attempt(d, login_form_data(password="guess%d" % n))),
    ("form, wrong name", lambda d, n: form_attempt(d, login_form_data(user="user%d" % n))),
    ("Basic /xml, wrong password",
     lambda d, n: document_attempt(d, "/xml", basic_value("%s:guess%d" % (USER, n)))),
    ("Basic /ldapcache, wrong name",
     lambda d, n: document_attempt(d, "/ldapcache", basic_value("user%d:%s" % (n, PASSWORD)))),
    ("Basic /xml, no colon", lambda d, n: document_attempt(d, "/xml", basic_value("guess%d" % n))),
    ("Basic /xml, not Base64", lambda d, n: document_attempt(d, "/xml", "Basic guess%d!!" % n)),
    ("/xml, another scheme", lambda d, n: document_attempt(d, "/xml", "Bearer guess%d" % n)),
]


@pytest.mark.parametrize("attempt", [case[1] for case in FAILED_LOGINS],
                         ids=[case[0] for case in FAILED_LOGINS])
def test_every_failed_login_is_answered_and_logged_once(guarded, attempt):
    d = guarded
    attempts = 12
    for n in range(attempts):
        attempt(d, n)
    line = "[IP:127.0.0.1] web interface login failed"
    assert wait_for(lambda: d.log().count(line) == attempts, 10), d.log().count(line)
    # Exactly one line each, never the credentials.
    assert d.log().count(line) == attempts
    assert "guess" not in d.log() and "S3cret" not in d.log()
    # A document asked for without any credentials is no failed login.
    status, _, _ = curl(d, "/xml")
    assert status == 401
    assert wait_for(lambda: "[IP:127.0.0.1] web interface document refused without login"
                    in d.log(), 10)
    assert d.log().count(line) == attempts
    # The right login still works, and says nothing of a failure.
    _, headers, body = curl(d, "/", "--data", login_form_data(), *REFERER)
    assert "set-cookie" in headers and "was wrong" not in body.decode()
    status, _, _ = curl(d, "/xml", "-u", "%s:%s" % (USER, PASSWORD))
    assert status == 200
    assert d.log().count(line) == attempts


# How a rule names its interface login: (id, interface-user element text,
# interface-password element text, whether the rule asks for a login).
HALF_LOGINS = [
    ("user-without-password", "admin", "", None),
    ("password-only-a-comment", "admin", "<!-- S3cret -->", None),
    ("password-without-user", "", "S3cret", "interface-password is set but interface-user "
                                            "is empty"),
    ("both", "admin", "S3cret", "login"),
]
HALF_WAYS = ["start-up", "load", "url load", "master"]


def half_login_text(user, password):
    text = read_text(CONFIG).replace("<interface-user></interface-user>",
                                     "<interface-user>%s</interface-user>" % user)
    return text.replace("<interface-password></interface-password>",
                        "<interface-password>%s</interface-password>" % password)


@pytest.mark.parametrize("way", HALF_WAYS)
@pytest.mark.parametrize("name,user,password,said", HALF_LOGINS,
                         ids=[case[0] for case in HALF_LOGINS])
def test_a_rule_naming_half_a_login_opens_the_interface_and_says_so(workdir, way, name, user,
                                                                   password, said):
    """A rule asks for a login only when it names both the interface user and
    password: one alone leaves the interface open to the rule's clients, as
    it always has, and the log (and the load page) says so, naming the rule,
    whenever such a configuration comes in."""
    from test_interface_config_cache import page
    from test_sync import Master
    import html
    if said is None:
        said = "interface-user is set but interface-password is empty"
    text = half_login_text(user, password)
    etc = os.path.join(workdir, "etc")
    os.makedirs(etc)
    config = os.path.join(etc, "kestrivan.xml")
    candidate = os.path.join(etc, "candidate.xml")
    for path, content in ((config, text if way == "start-up" else read_text(CONFIG)),
                          (candidate, text)):
        with open(path, "w") as f:
            f.write(content)
    master = Master()
    # A daemon whose configuration is a URL starts from it as it is, and
    # loads it again, changed, on the load page.
    url = "http://127.0.0.1:%d/candidate.xml" % master.port
    master.body = read_text(CONFIG) if way == "url load" else text
    extra = ["-M", "127.0.0.1:%d" % master.port, "-I", "1"] if way == "master" else []
    d = Daemon(workdir, config=url if way == "url load" else config, extra_args=extra)
    try:
        d.start()
        d.wait_listening()
        master.body = text
        origin = {"start-up": "file " + config, "load": "file " + candidate,
                  "url load": "URL " + url,
                  "master": "document of master 127.0.0.1:%d" % master.port}[way]
        notice = ("configuration %s: section access, allow rule 1 (Local clients): %s, so the "
                  "rule asks for no login: the web interface is reachable without a login for "
                  "the clients of this rule" % (origin, said))
        if way in ("load", "url load"):
            token = re.search(r'name="token" value="([0-9a-f]{64})"',
                              page(d, "/load")[2]).group(1)
            body = html.unescape(page(d, "/load", {"filename": candidate if way == "load"
                                                   else url, "overwrite": "yes",
                                                   "token": token})[2])
            assert "File loaded" in body, body
            assert (notice in body) == (said != "login"), body
        elif way == "master":
            assert wait_for(lambda: "synchronized local configuration file" in d.log()), d.log()
        if said == "login":
            assert "reachable without a login" not in d.log()
            assert FORM in curl(d, "/ldap")[2].decode()
        else:
            assert wait_for(lambda: "warning: " + notice + "\n" in d.log()), d.log()
            assert count_lines(d.log(), "reachable without a login") == 1
            assert "S3cret" not in d.log()
            # What the line says: the pages show without a login.
            body = curl(d, "/ldap")[2].decode()
            assert MENU in body and FORM not in body
    finally:
        d.stop()
        master.stop()


def count_lines(log, text):
    return sum(1 for line in log.splitlines() if text in line)
