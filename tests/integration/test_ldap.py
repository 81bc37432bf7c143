"""The daemon and its LDAP section: at start-up the DN cache is loaded from a
real slapd with the service account's encrypted password; without the RC4
cipher those passwords need only they fail, each with a clear message; a
directory that cannot be reached never stops the daemon."""
import base64
import os
import socket
import subprocess

import pytest

from conftest import CONFIG, free_port, read_text, wait_for

BASE = "ou=people,dc=example,dc=com"
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Slapd:
    """A private slapd with back_mdb on a port of its own, holding people
    under BASE, each with the password of its name followed by "pw" and the
    given group names (businessCategory). It can be stopped and started again
    on the same port and database."""

    def __init__(self, workdir, people):
        self.workdir = workdir
        self.port = free_port()
        self.db = os.path.join(workdir, "db")
        os.makedirs(self.db)
        self.conf = os.path.join(workdir, "slapd.conf")
        self.log_path = os.path.join(workdir, "slapd.log")
        with open(self.conf, "w") as f:
            f.write("include /etc/ldap/schema/core.schema\n"
                    "include /etc/ldap/schema/cosine.schema\n"
                    "include /etc/ldap/schema/inetorgperson.schema\n"
                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                    "pidfile %s/slapd.pid\n"
                    "database mdb\nmaxsize 10485760\nsuffix \"dc=example,dc=com\"\n"
                    "rootdn \"cn=admin,dc=example,dc=com\"\nrootpw secret\n"
                    "directory %s\n" % (workdir, self.db))
        self.server = None
        self.start()
        ldif = ("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
                "o: Example\ndc: example\n\n"
                "dn: %s\nobjectClass: organizationalUnit\nou: people\n\n" % BASE)
        for name, groups in people:
            ldif += ("dn: uid=%s,%s\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: %s\n"
                     "userPassword: %spw\n" % (name, BASE, name, name, name, name))
            ldif += "".join("businessCategory: %s\n" % group for group in groups) + "\n"
        subprocess.run(["ldapadd", "-x", "-H", "ldap://127.0.0.1:%d/" % self.port,
                        "-D", "cn=admin,dc=example,dc=com", "-w", "secret"],
                       input=ldif.encode(), check=True, stdout=subprocess.DEVNULL, timeout=30)

    def start(self):
        log = open(self.log_path, "ab")
        self.server = subprocess.Popen(
            ["/usr/sbin/slapd", "-f", self.conf, "-h", "ldap://127.0.0.1:%d/" % self.port,
             "-d", "stats"], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        assert wait_for(lambda: port_open(self.port), 10), read_text(self.log_path)

    def stop(self):
        if self.server is not None:
            self.server.terminate()
            self.server.wait(timeout=10)
            self.server = None
        assert wait_for(lambda: not port_open(self.port), 10)


@pytest.fixture
def slapd(workdir):
    """The port of a private slapd with three people, all in "staff"."""
    server = Slapd(workdir, [(name, ["staff"]) for name in ("anna", "bert", "carl")])
    yield server.port
    server.stop()


def encrypted_password(password):
    """The configuration form of a password for this machine's host key: RC4
    with the first 16 bytes of the machine identity, unpadded Base64, each
    character as its two-character code."""
    key = "".join(c for c in read_text("/etc/machine-id") if c.isalnum())[:16].encode()
    key += b"\0" * (16 - len(key))
    cipher = subprocess.run(["openssl", "enc", "-rc4", "-K", key.hex(), "-provider", "legacy",
                             "-provider", "default"],
                            input=password.encode(), capture_output=True, check=True).stdout
    text = base64.b64encode(cipher).decode().rstrip("=")
    return "".join(chr(ord("k") + ALPHABET.index(c) // 8) + chr(ord("2") + ALPHABET.index(c) % 8)
                   for c in text)


def ldap_config(workdir, port, password):
    section = ("<ldap><enabled>true</enabled><servers><enabled>true</enabled>"
               "<server>127.0.0.1</server><port>%d</port><method>plain</method>"
               "<bind-type>directory</bind-type><size-limit>100</size-limit>"
               "<bind-dn>cn=admin,dc=example,dc=com</bind-dn><bind-password>%s</bind-password>"
               "<base>%s</base><user-attribute>uid</user-attribute>"
               "<group-attribute>businessCategory</group-attribute></servers></ldap>"
               % (port, password, BASE))
    path = os.path.join(workdir, "ldap.xml")
    with open(path, "w") as f:
        f.write(read_text(CONFIG).replace("</kestrivan>", section + "</kestrivan>"))
    return path


@pytest.mark.skipif(not os.path.exists("/etc/machine-id"), reason="no machine identity")
def test_start_up_loads_the_dn_cache_with_the_encrypted_password(daemon_factory, workdir, slapd):
    daemon = daemon_factory(config=ldap_config(workdir, slapd, encrypted_password("secret")))
    daemon.start()
    log = daemon.log()
    assert "ldap: cache: entries returned [3] refreshed [3]" in log
    assert "secret" not in log
    slapd_log = read_text(os.path.join(workdir, "slapd.log"))
    assert 'BIND dn="cn=admin,dc=example,dc=com" mech=SIMPLE' in slapd_log
    assert 'filter="(&(objectClass=person)(uid=*))"' in slapd_log


def test_an_unreachable_directory_never_stops_the_daemon(daemon_factory, workdir):
    port = free_port()
    daemon = daemon_factory(config=ldap_config(workdir, port, encrypted_password("secret")))
    daemon.start()
    assert ("error: [LDAP:-1:Can't contact LDAP server]  server 127.0.0.1:%d" % port
            in daemon.log())
    assert daemon.running()


@pytest.mark.skipif(not os.path.exists("/etc/machine-id"), reason="no machine identity")
def test_without_rc4_the_daemon_serves_and_only_encrypted_passwords_fail(daemon_factory, workdir,
                                                                         monkeypatch, slapd):
    password = encrypted_password("secret")
    # OpenSSL looks for its legacy provider (which holds RC4) in this folder.
    monkeypatch.setenv("OPENSSL_MODULES", os.path.join(workdir, "no-providers"))
    daemon = daemon_factory(config=ldap_config(workdir, slapd, password)).start()
    log = daemon.log()
    assert "error: unable to load the RC4 cipher: " in log
    # The one thing that cannot work says so, and no bind is tried with it.
    assert wait_for(lambda: "error: ldap: the bind password cannot be decrypted: encrypted "
                            "passwords cannot be made or read: this OpenSSL offers no RC4"
                            in daemon.log())
    # Only the fixture's own ldapadd has bound.
    slapd_log = read_text(os.path.join(workdir, "slapd.log"))
    assert slapd_log.count('BIND dn="cn=admin,dc=example,dc=com" mech=SIMPLE') == 1, slapd_log
    # Everything else is served, the interface too; its password page tells why
    # it cannot encrypt.
    def through(target, *extra):
        return subprocess.run(["curl", "-s", "-i", "--max-time", "10", "-x",
                               "http://127.0.0.1:%d" % daemon.port] + list(extra) +
                              ["http://kestrivan" + target],
                              capture_output=True, timeout=20).stdout
    assert through("/xml").startswith(b"HTTP/1.1 200 OK\r\n")
    page = through("/password", "--data", "active=Key_1&scode=Secret&scode1=Secret",
                   "-H", "Referer: http://kestrivan/")
    assert b"encrypted passwords cannot be made or read: this OpenSSL offers no RC4" in page
    assert daemon.running()


# People of the directory for the access rules: u2 is in "blocked", u3 in
# "Blocked", u4 in "ÉLÈVES" and u5 in "İçeri", which the directory itself
# matches ignoring case, letters beyond ASCII too: slapd returns u4 for
# (businessCategory=élèves) and u5 for (businessCategory=içeri).
GROUPED_PEOPLE = [("u1", ["staff"]), ("u2", ["staff", "blocked"]), ("u3", ["Blocked"]),
                  ("u4", ["ÉLÈVES"]), ("u5", ["İçeri"])]

DENY_BLOCKED = ("<deny><enabled>true</enabled><comment>blocked</comment><log>false</log>"
                "<ldap-names>blocked,élèves,içeri</ldap-names><interfaces></interfaces><addresses></addresses>"
                "<authenticate>true</authenticate><user></user><password></password>"
                "<access></access><bypass></bypass><interface-user></interface-user>"
                "<interface-password></interface-password><profiles></profiles></deny>")


def directory_rules_config(workdir, port, allow_first=True):
    """The shipped rule for local clients, who must now log in, then a deny
    rule for the directory group "blocked", in the given order; LDAP on."""
    text = read_text(ldap_config(workdir, port, encrypted_password("secret")))
    text = text.replace("<authenticate>false</authenticate>", "<authenticate>true</authenticate>")
    if not allow_first:
        text = text.replace("<allow-first>true</allow-first>", "<allow-first>false</allow-first>")
    text = text.replace("</allow>\n  </access>", "</allow>" + DENY_BLOCKED + "\n  </access>")
    assert DENY_BLOCKED in text and text.count("<authenticate>true</authenticate>") == 2
    path = os.path.join(workdir, "rules.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def through(daemon, url, *extra, seconds=10):
    """(status, body) of the last response curl got through the proxy."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", str(seconds), "-x",
                          "http://127.0.0.1:%d" % daemon.port] + list(extra) + [url],
                         capture_output=True, timeout=seconds + 20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 407 ") and body.startswith(b"HTTP/"):
        head, _, body = body.partition(b"\r\n\r\n")
    return int(head.split()[1]) if head else 0, body


def denied_records(daemon, status):
    return [line.split() for line in read_text(daemon.access_log).splitlines()
            if " TCP_DENIED/%d " % status in line]


# Credentials (curl arguments), then the status in allow-first and in
# deny-first order. Allow-first: the group rule waits for the login, then
# refuses the verified members of "blocked", "élèves" and "içeri", in any
# letter case. Deny-first:
# as the order is defined, the allow rule lifts the deny rule.
DIRECTORY_CASES = [
    ("none", [], 407, 407),
    ("staff member", ["-U", "u1:u1pw"], 200, 200),
    ("member of blocked", ["-U", "u2:u2pw"], 403, 200),
    ("member of Blocked", ["-U", "u3:u3pw"], 403, 200),
    ("member of ÉLÈVES", ["-U", "u4:u4pw"], 403, 200),
    ("member of İçeri", ["-U", "u5:u5pw"], 403, 200),
    ("wrong password", ["-U", "u1:wrong"], 407, 407),
    ("member of blocked, wrong password", ["-U", "u2:wrong"], 407, 407),
    ("unknown user", ["-U", "nobody:x"], 407, 407),
    ("malformed", ["-H", "Proxy-Authorization: Basic !!!!"], 407, 407),
    ("foreign scheme", ["-H", "Proxy-Authorization: Negotiate YIIBhg=="], 407, 407),
    ("browser-like", ["--proxy-anyauth", "-U", "u1:u1pw"], 200, 200),
    ("browser-like, member of Blocked", ["--proxy-anyauth", "-U", "u3:u3pw"], 403, 200),
]


@pytest.mark.skipif(not os.path.exists("/etc/machine-id"), reason="no machine identity")
@pytest.mark.parametrize("allow_first", [True, False], ids=["allow-first", "deny-first"])
def test_group_scoped_deny_rule_by_credentials(daemon_factory, workdir, origin_server,
                                               allow_first):
    directory = Slapd(workdir, GROUPED_PEOPLE)
    try:
        daemon = daemon_factory(config=directory_rules_config(workdir, directory.port,
                                                              allow_first)).start()
        url = "http://127.0.0.1:%d/page" % origin_server.port
        challenges = refusals = 0
        for what, arguments, allow_first_status, deny_first_status in DIRECTORY_CASES:
            expected = allow_first_status if allow_first else deny_first_status
            status, body = through(daemon, url, *arguments)
            assert status == expected, what
            assert (body == b"origin body\n") == (expected == 200), what
            challenges += (expected == 407) + ("--proxy-anyauth" in arguments)
            refusals += expected == 403
        # One access-log record per 407 and per refusal; a refused member is
        # recorded by name.
        assert wait_for(lambda: len(denied_records(daemon, 407)) >= challenges and
                        len(denied_records(daemon, 403)) >= refusals, 10)
        assert len(denied_records(daemon, 407)) == challenges, read_text(daemon.access_log)
        assert len(denied_records(daemon, 403)) == refusals, read_text(daemon.access_log)
        assert sorted({fields[7] for fields in denied_records(daemon, 403)}) == (
            ["u2", "u3", "u4", "u5"] if allow_first else [])
        assert "u1pw" not in daemon.log() and "u2pw" not in daemon.log()
    finally:
        directory.stop()


class HungDirectory:
    """A listening socket on the directory's port that never answers: the
    system completes the connections, nothing reads or writes."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)

    def close(self):
        self.sock.close()


@pytest.mark.skipif(not os.path.exists("/etc/machine-id"), reason="no machine identity")
@pytest.mark.parametrize("outage", ["down", "hung"])
def test_a_directory_that_cannot_tell_leaves_nothing_cached(daemon_factory, workdir,
                                                            origin_server, outage):
    # The daemon starts while the directory is down: it knows no DN. A right
    # password tried during the outage is challenged, and the right password
    # is taken on the next try once the directory is back.
    directory = Slapd(workdir, GROUPED_PEOPLE)
    directory.stop()
    hung = None
    try:
        daemon = daemon_factory(config=directory_rules_config(workdir, directory.port)).start()
        url = "http://127.0.0.1:%d/page" % origin_server.port
        if outage == "hung":
            hung = HungDirectory(directory.port)
        # A hung directory holds the login for the operation time-out (60 s).
        status, _ = through(daemon, url, "-U", "u1:u1pw", seconds=150)
        assert status == 407
        log = daemon.log()
        assert "ldap: [IP: 127.0.0.1] directory unreachable: DN of user u1 unknown" in log, log
        assert ("security: [IP:127.0.0.1] directory unreachable: login of u1 not verified, "
                "nothing cached") in log, log
        # Nothing reads as a wrong password.
        assert "password cache: authentication failed" not in log
        assert "security: system: [pam:" not in log
        # Access-log records reach the file within a moment, not at once.
        assert wait_for(lambda: len(denied_records(daemon, 407)) == 1, 10), \
            read_text(daemon.access_log)

        if hung is not None:
            hung.close()
            hung = None
        directory.start()
        status, body = through(daemon, url, "-U", "u1:u1pw")
        assert status == 200 and body == b"origin body\n", daemon.log()
        assert "[IP:127.0.0.1] LDAP: authentication succeeded for u1" in daemon.log()
        # The group rule judges the user the directory now names.
        status, _ = through(daemon, url, "-U", "u3:u3pw")
        assert status == 403
    finally:
        if hung is not None:
            hung.close()
        directory.stop()
